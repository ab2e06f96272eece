// The page files compiled into the program and how the custom scheme serves them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace signalyard::shell {

// The scheme and host the pages are loaded from: signalyard://localhost/index.html
inline constexpr std::string_view kScheme = "signalyard";
inline constexpr std::string_view kOrigin = "signalyard://localhost";

// Sent with every response of the scheme. Scripts come only from the program's own files;
// the shell's injected bridge is not subject to it. Styles may be inline (the splash
// document and the component library's style attributes); nothing may be framed, and the page
// may fetch nothing outside its own origin.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "media-src 'self'; object-src 'none'; frame-src 'none'; child-src 'none'; "
    "worker-src 'self' blob:; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::span<const unsigned char> bytes;
};

// The content type a file's extension implies ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view path);

struct AssetResponse {
  int status = 200;
  std::string_view reason = "OK";
  std::string content_type;
  std::span<const unsigned char> body;  // points into the embedded files (or a static text)
  std::vector<std::pair<std::string, std::string>> headers;
};

class AssetServer {
 public:
  explicit AssetServer(std::vector<EmbeddedFile> files) : files_(std::move(files)) {}

  // Answers a request for `uri` (the whole URI of the scheme request). Only the origin above
  // is served; "/" is the host document; query and fragment are ignored; "." and ".."
  // segments and unknown paths get 404. Every answer carries the content-security policy.
  AssetResponse serve(std::string_view uri) const;

  const EmbeddedFile* find(std::string_view path) const;
  const std::vector<EmbeddedFile>& files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;
};

}  // namespace signalyard::shell
