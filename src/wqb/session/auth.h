// BRAIN sign-in calls and their records, the session's own endpoints (the other endpoints, in
// client/, call through the session): POST and GET /authentication, GET /users/{id} and the
// face-check poll.
//
// The records follow the strict reading rules of common/json/reader.h: an object (exact keys,
// unknown keys skipped, a repeated key is an error) or a positional array in table order,
// null = none for optional fields, no conversions between JSON types, whole record or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json/record.h"

namespace signalyard::wqb::session {

namespace json = common::json;

struct AuthenticationUserDto {
  std::string id;
};

inline auto json_record(json::Tag<AuthenticationUserDto>) {
  using R = AuthenticationUserDto;
  return json::record<R>("AuthenticationUserDto", json::field("id", &R::id));
}

struct TokenDto {
  // Seconds of token life; any JSON number.
  double expiry = 0;
};

inline auto json_record(json::Tag<TokenDto>) {
  using R = TokenDto;
  return json::record<R>("TokenDto", json::field("expiry", &R::expiry));
}

struct AuthenticationResponseDto {
  AuthenticationUserDto user;
  TokenDto token;
  std::vector<std::string> permissions;
};

inline auto json_record(json::Tag<AuthenticationResponseDto>) {
  using R = AuthenticationResponseDto;
  return json::record<R>("AuthenticationResponseDto", json::field("user", &R::user),
                         json::field("token", &R::token),
                         json::field("permissions", &R::permissions));
}

struct AddressDto {
  std::optional<std::string> country;
  friend bool operator==(const AddressDto&, const AddressDto&) = default;
};

inline auto json_record(json::Tag<AddressDto>) {
  using R = AddressDto;
  return json::record<R>("AddressDto", json::field("country", &R::country));
}

struct EducationDto {
  std::optional<std::string> university;
  friend bool operator==(const EducationDto&, const EducationDto&) = default;
};

inline auto json_record(json::Tag<EducationDto>) {
  using R = EducationDto;
  return json::record<R>("EducationDto", json::field("university", &R::university));
}

struct CampaignDto {
  std::optional<std::string> campaign;
  std::optional<std::string> source;
  std::optional<std::string> medium;
  std::optional<std::string> term;
  std::optional<std::string> content;
  friend bool operator==(const CampaignDto&, const CampaignDto&) = default;
};

inline auto json_record(json::Tag<CampaignDto>) {
  using R = CampaignDto;
  return json::record<R>("CampaignDto", json::field("campaign", &R::campaign),
                         json::field("source", &R::source), json::field("medium", &R::medium),
                         json::field("term", &R::term), json::field("content", &R::content));
}

struct AuxiliaryDto {
  CampaignDto campaign;
  friend bool operator==(const AuxiliaryDto&, const AuxiliaryDto&) = default;
};

inline auto json_record(json::Tag<AuxiliaryDto>) {
  using R = AuxiliaryDto;
  return json::record<R>("AuxiliaryDto", json::field("campaign", &R::campaign));
}

// The user profile of GET /users/{id}. Its JSON form (keys in this order) is also what the
// login commands return as "profile" and what brain_users keeps in raw_profile_json.
struct UserProfileDto {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> telephone;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> full_name;
  std::optional<std::string> gender;
  // The platform's texts, not parsed as dates.
  std::optional<std::string> date_created;
  std::optional<std::string> date_verified;
  std::optional<std::string> date_approved;
  bool verified = false;
  bool approved = false;
  AddressDto address;
  EducationDto education;
  AuxiliaryDto auxiliary;
  std::optional<std::string> genius_level;
  friend bool operator==(const UserProfileDto&, const UserProfileDto&) = default;
};

inline auto json_record(json::Tag<UserProfileDto>) {
  using R = UserProfileDto;
  return json::record<R>(
      "UserProfileDto", json::field("id", &R::id), json::field("email", &R::email),
      json::field("telephone", &R::telephone), json::field("firstName", &R::first_name),
      json::field("lastName", &R::last_name), json::field("fullName", &R::full_name),
      json::field("gender", &R::gender), json::field("dateCreated", &R::date_created),
      json::field("dateVerified", &R::date_verified),
      json::field("dateApproved", &R::date_approved), json::field("verified", &R::verified),
      json::field("approved", &R::approved), json::field("address", &R::address),
      json::field("education", &R::education), json::field("auxiliary", &R::auxiliary),
      json::field("geniusLevel", &R::genius_level));
}

// One JSON document holding the record; only white space may follow it.
common::Result<AuthenticationResponseDto> parse_authentication_response(std::string_view body);
common::Result<UserProfileDto> parse_user_profile(std::string_view body);

// POST {api_base_url}/authentication without a body, with Basic credentials (UTF-8, used as
// given, nothing trimmed).
common::HttpRequest authentication_login_request(std::string_view api_base_url,
                                                 std::string_view username,
                                                 std::string_view password);

// GET {api_base_url}/authentication.
common::HttpRequest authentication_request(std::string_view api_base_url);

// GET {api_base_url}/users/{user_id}, the id encoded as one path segment. An empty id is an
// error, before any request.
common::Result<common::HttpRequest> user_profile_request(std::string_view api_base_url,
                                                         std::string_view user_id);

// POST to the face-check URL, no body, nothing beyond the client's default headers.
common::HttpRequest face_check_poll_request(std::string_view biometric_url);

}  // namespace signalyard::wqb::session
