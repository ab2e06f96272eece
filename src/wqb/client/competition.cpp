/*
 * Fetches the challenge leaderboard and flattens the answer into one summary.
 * fetch_challenge_leaderboard sends the built request through the session and checks the status
 * before it parses the body, so an error answer is reported by its status and not as a parse
 * failure. summarize_challenge then does the flattening and has no error result of its own.
 */
#include "wqb/client/competition.h"

#include <cmath>
#include <utility>

#include "common/http_status.h"
#include "common/json/reader.h"
#include "wqb/session/client.h"

namespace signalyard::wqb::client {

std::optional<std::string> displayed_user(const std::optional<ChallengeLeaderboardUserDto>& user) {
  if (!user) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*user)) return *text;
  // std::get throws when the variant holds another type, so a third alternative would need its own
  // branch above.
  const auto& object = std::get<ChallengeLeaderboardUserObjectDto>(*user);
  if (object.id) return object.id;
  if (object.name) return object.name->full_name;
  return std::nullopt;
}

ChallengeLeaderboardSummary summarize_challenge(ChallengeResponseDto response) {
  ChallengeLeaderboardSummary summary;
  summary.competition_id = std::move(response.id);
  summary.competition_name = std::move(response.name);
  // Without a leaderboard entry the summary carries only the competition's id and name.
  if (response.leaderboard) {
    auto& entry = *response.leaderboard;
    summary.rank = entry.rank;
    summary.user = displayed_user(entry.user);
    summary.level = std::move(entry.level);
    // is_score takes precedence over score. The finite check comes after that choice, so a NaN in
    // is_score leaves the summary without a score and does not fall back to entry.score.
    summary.score = entry.is_score ? entry.is_score : entry.score;
    if (summary.score && !std::isfinite(*summary.score)) summary.score.reset();
    summary.alphas = entry.alphas;
    summary.country = std::move(entry.country);
  }
  return summary;
}

common::HttpRequest build_challenge_request(std::string_view api_base_url) {
  common::HttpRequest request(common::HttpMethod::kGet,
                              std::string(api_base_url) + "/competitions/challenge");
  request.set_header("Accept", std::string(kChallengeAccept));
  return request;
}

common::Result<ChallengeLeaderboardSummary> fetch_challenge_leaderboard(
    const session::BrainClientContext& context) {
  const std::string label(kChallengeLabel);
  auto response = session::call_brain_endpoint(
      context, label, build_challenge_request(context.config.api_base_url));
  if (!response) return tl::unexpected(std::move(response.error()));
  if (!response->is_success()) {
    return common::fail(
        common::http_status_error(response->status, label + " returned error status"));
  }
  auto parsed = json::read_text<ChallengeResponseDto>(response->body);
  if (!parsed) {
    return common::fail(
        std::move(parsed.error()).context("failed to parse " + label + " response"));
  }
  return summarize_challenge(std::move(*parsed));
}

}  // namespace signalyard::wqb::client
