/*
 * Builds the client's URL settings from the build defaults or from replacements, with trailing
 * slashes removed so that a path can be appended directly.
 */
#include "wqb/session/config.h"

#include "signalyard/settings.h"

namespace signalyard::wqb::session {
namespace {

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string default_brain_api_base_url() {
  return without_trailing_slashes(settings::kBrainApiUrl);
}

std::string default_brain_web_origin() {
  return without_trailing_slashes(settings::kBrainWebOrigin);
}

BrainApiConfig make_brain_api_config(std::string_view api_base_url, std::string_view web_origin) {
  BrainApiConfig config;
  // The test is on the stripped text, so "/" or "///" keeps the default just as an empty text
  // does.
  if (!without_trailing_slashes(api_base_url).empty()) {
    config.api_base_url = without_trailing_slashes(api_base_url);
  }
  if (!without_trailing_slashes(web_origin).empty()) {
    config.origin = without_trailing_slashes(web_origin);
    // Derived from the stripped origin, so it ends in exactly one slash and never disagrees with
    // Origin.
    config.referer = config.origin + "/";
  }
  return config;
}

}  // namespace signalyard::wqb::session
