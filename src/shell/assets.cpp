/*
 * Answers requests of the page scheme from files held in memory. serve() checks the origin, strips
 * query and fragment, turns down dot segments and percent signs, then looks the remaining path up
 * with find() and labels the bytes through mime_type_for(). Each refusal goes through one lambda
 * that turns the prepared response into a 404. Bodies are spans, not copies, so the bytes behind
 * them must outlive the response.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>

#include "common/ascii.h"

namespace signalyard::shell {
namespace {

constexpr std::string_view kNotFoundBody = "not found";

std::span<const unsigned char> text_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {".html", "text/html"},       {".htm", "text/html"},    {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},     {".json", "application/json"},
      {".map", "application/json"}, {".png", "image/png"},    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},    {".webp", "image/webp"},
      {".svg", "image/svg+xml"},    {".ico", "image/x-icon"}, {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".woff", "font/woff"},   {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  const auto slash = path.rfind('/');
  // Only the last segment counts, so a dot in a directory name is no extension: "/v1.2/readme"
  // gives "readme" and the fallback type.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = common::ascii_lowercase(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

// Exact, case-sensitive match; with duplicate paths the first entry wins. The pointer refers into
// files_, and nullptr means there is no such file.
const EmbeddedFile* AssetServer::find(std::string_view path) const {
  for (const auto& f : files_) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

AssetResponse AssetServer::serve(std::string_view uri) const {
  AssetResponse response;
  response.headers = {
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-cache"},
  };
  auto not_found = [&response] {
    response.status = 404;
    response.reason = "Not Found";
    response.content_type = "text/plain";
    response.body = text_bytes(kNotFoundBody);
    return response;
  };

  // Origin check: "signalyard://localhost" followed by "/" (or nothing).
  if (uri.substr(0, kOrigin.size()) != kOrigin) return not_found();
  std::string_view path = uri.substr(kOrigin.size());
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) {
    path = path.substr(0, end);
  }
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') return not_found();
  // No "." or ".." segments and no percent-escapes: the embedded names are plain.
  for (std::size_t start = 1; start <= path.size();) {
    // For "/a/../b" the segments are "a" and then "..", which ends in a 404.
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return not_found();
    start = end + 1;
  }
  if (path.find('%') != std::string_view::npos) return not_found();

  const EmbeddedFile* file = find(path);
  if (file == nullptr) return not_found();
  response.content_type = std::string(mime_type_for(path));
  response.body = file->bytes;
  return response;
}

}  // namespace signalyard::shell
