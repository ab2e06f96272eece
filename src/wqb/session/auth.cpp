/*
 * Builds the sign-in, session, profile and face-check requests and parses the authentication and
 * profile answers. The functions are independent and stateless: the caller sends each request and
 * hands the body back for parsing. Base URLs are joined by plain concatenation, so they should not
 * end in a slash.
 */
#include "wqb/session/auth.h"

#include <string>

#include "common/json/reader.h"
#include "common/url.h"

namespace signalyard::wqb::session {

common::Result<AuthenticationResponseDto> parse_authentication_response(std::string_view body) {
  return json::read_text<AuthenticationResponseDto>(body);
}

common::Result<UserProfileDto> parse_user_profile(std::string_view body) {
  return json::read_text<UserProfileDto>(body);
}

common::HttpRequest authentication_login_request(std::string_view api_base_url,
                                                 std::string_view username,
                                                 std::string_view password) {
  common::HttpRequest request(common::HttpMethod::kPost,
                              std::string(api_base_url) + "/authentication");
  request.set_basic_auth(username, password);
  return request;
}

common::HttpRequest authentication_request(std::string_view api_base_url) {
  return common::HttpRequest(common::HttpMethod::kGet,
                             std::string(api_base_url) + "/authentication");
}

common::Result<common::HttpRequest> user_profile_request(std::string_view api_base_url,
                                                         std::string_view user_id) {
  // Encoding keeps an id containing "/" from adding a path level. A failure is passed on as it is,
  // without added context.
  auto segment = common::encode_path_segment(user_id);
  if (!segment) return tl::unexpected(segment.error());
  return common::HttpRequest(common::HttpMethod::kGet,
                             std::string(api_base_url) + "/users/" + *segment);
}

// The URL is used whole, not joined to the API base, so the caller must pass a complete one.
common::HttpRequest face_check_poll_request(std::string_view biometric_url) {
  return common::HttpRequest(common::HttpMethod::kPost, std::string(biometric_url));
}

}  // namespace signalyard::wqb::session
