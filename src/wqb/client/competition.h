// The signed-in user's standing in the BRAIN challenge (GET /competitions/challenge), read
// into its records and reshaped into one flat summary for the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json/record.h"

namespace signalyard::wqb::session {
struct BrainClientContext;
}

namespace signalyard::wqb::client {

namespace json = common::json;

inline constexpr std::string_view kChallengeLabel = "GET /competitions/challenge";
// The challenge call always asks for this version, whatever the client's default.
inline constexpr std::string_view kChallengeAccept = "application/json;version=2.0";

struct ChallengeLeaderboardUserNameDto {
  std::optional<std::string> full_name;
};
inline auto json_record(json::Tag<ChallengeLeaderboardUserNameDto>) {
  using R = ChallengeLeaderboardUserNameDto;
  return json::record<R>("ChallengeLeaderboardUserNameDto", json::field("fullName", &R::full_name));
}

struct ChallengeLeaderboardUserObjectDto {
  std::optional<std::string> id;
  std::optional<ChallengeLeaderboardUserNameDto> name;
};
inline auto json_record(json::Tag<ChallengeLeaderboardUserObjectDto>) {
  using R = ChallengeLeaderboardUserObjectDto;
  return json::record<R>("ChallengeLeaderboardUserObjectDto", json::field("id", &R::id),
                         json::field("name", &R::name));
}

// The leaderboard's user: a plain text, or an object with an id and a name (null: none).
using ChallengeLeaderboardUserDto = std::variant<std::string, ChallengeLeaderboardUserObjectDto>;

struct ChallengeLeaderboardDto {
  std::optional<std::int64_t> rank;
  std::optional<ChallengeLeaderboardUserDto> user;
  std::optional<std::string> level;
  std::optional<double> score;
  std::optional<double> is_score;
  std::optional<std::int64_t> alphas;
  std::optional<std::string> country;
};
inline auto json_record(json::Tag<ChallengeLeaderboardDto>) {
  using R = ChallengeLeaderboardDto;
  return json::record<R>("ChallengeLeaderboardDto", json::field("rank", &R::rank),
                         json::field("user", &R::user), json::field("level", &R::level),
                         json::field("score", &R::score), json::field("isScore", &R::is_score),
                         json::field("alphas", &R::alphas), json::field("country", &R::country));
}

struct ChallengeResponseDto {
  std::string id;
  std::optional<std::string> name;
  std::optional<ChallengeLeaderboardDto> leaderboard;
};
inline auto json_record(json::Tag<ChallengeResponseDto>) {
  using R = ChallengeResponseDto;
  return json::record<R>("ChallengeResponseDto", json::field("id", &R::id),
                         json::field("name", &R::name),
                         json::field("leaderboard", &R::leaderboard));
}

// The command's result; every key is written, absent values as null.
struct ChallengeLeaderboardSummary {
  std::string competition_id;
  std::optional<std::string> competition_name;
  std::optional<std::int64_t> rank;
  std::optional<std::string> user;
  std::optional<std::string> level;
  std::optional<double> score;
  std::optional<std::int64_t> alphas;
  std::optional<std::string> country;
};
inline auto json_record(json::Tag<ChallengeLeaderboardSummary>) {
  using R = ChallengeLeaderboardSummary;
  return json::record<R>("ChallengeLeaderboardSummary",
                         json::field("competitionId", &R::competition_id),
                         json::field("competitionName", &R::competition_name),
                         json::field("rank", &R::rank), json::field("user", &R::user),
                         json::field("level", &R::level), json::field("score", &R::score),
                         json::field("alphas", &R::alphas), json::field("country", &R::country));
}

// The shown user: the text form; else the object's id; else its name's full name; else none.
std::optional<std::string> displayed_user(const std::optional<ChallengeLeaderboardUserDto>& user);

// The summary of a response: `isScore` when present, else `score`; a non-finite score is none.
ChallengeLeaderboardSummary summarize_challenge(ChallengeResponseDto response);

// GET {base}/competitions/challenge with Accept fixed to version 2.0.
common::HttpRequest build_challenge_request(std::string_view api_base_url);

// One GET /competitions/challenge through the session (one forced re-login and resend after a
// rejection). Errors: the session's texts, "failed to call ..." / "failed to read ... response
// body", "GET /competitions/challenge returned error status" (no status, no body) and
// "failed to parse GET /competitions/challenge response" over the reader's message.
common::Result<ChallengeLeaderboardSummary> fetch_challenge_leaderboard(
    const session::BrainClientContext& context);

}  // namespace signalyard::wqb::client
