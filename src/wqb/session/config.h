// The BRAIN client defaults: the API base URL and the default headers of every BRAIN request.
// Filled once at start-up; the program's entry may point the two URLs elsewhere (a developer's
// fake platform), code below it takes them as they are.
#pragma once

#include <string>
#include <string_view>

namespace signalyard::wqb::session {

// The hosts of the BRAIN API and of the BRAIN web platform (build settings).
std::string default_brain_api_base_url();
std::string default_brain_web_origin();

struct BrainApiConfig {
  // An origin without a trailing slash; request URLs are this text followed by the path.
  std::string api_base_url = default_brain_api_base_url();
  std::string accept = "application/json;version=2.0";
  // The Accept of the alpha-list options request.
  std::string alpha_options_accept = "application/json;version=4.0";
  std::string accept_language = "zh-CN,zh;q=0.9";
  std::string cache_control = "no-cache";
  std::string pragma = "no-cache";
  std::string origin = default_brain_web_origin();
  std::string referer = default_brain_web_origin() + "/";
  std::string user_agent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/144.0.0.0 Safari/537.36";

  friend bool operator==(const BrainApiConfig&, const BrainApiConfig&) = default;
};

// The defaults with another API base URL and web origin (Origin, and Referer = origin + "/").
// Trailing slashes of both are dropped; an empty text keeps the default.
BrainApiConfig make_brain_api_config(std::string_view api_base_url, std::string_view web_origin);

}  // namespace signalyard::wqb::session
