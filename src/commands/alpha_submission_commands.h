// The submission commands: submitting an alpha to the platform (brain_submit_alpha) and
// waiting for the platform's verdict (brain_get_alpha_submit_result), both after the id check
// and the workspace guard; the POST and the poll are app_service/submission/alpha_submit.h.
//
// Both answer the page with a record or reject with the AlphaSubmitError object itself.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "app_service/submission/alpha_submit.h"
#include "app_state/app_state.h"
#include "commands/command.h"
#include "wqb/client/alpha_submit.h"

namespace signalyard::commands {

// How brain_get_alpha_submit_result waits (the entry takes AppState's alpha_submit_polling).
using AlphaSubmitPolling = app_service::alphas::AlphaSubmitPolling;

using AlphaSubmitOutcome = app_service::alphas::AlphaSubmitOutcome;
using AlphaSubmitResultOutcome = app_service::alphas::AlphaSubmitResultOutcome;

// The command bodies over explicit state.
AlphaSubmitOutcome run_brain_submit_alpha(app_state::AppState& state, const std::string& alpha_id,
                                          std::stop_token stop = {});
AlphaSubmitResultOutcome run_brain_get_alpha_submit_result(app_state::AppState& state,
                                                           const std::string& alpha_id,
                                                           const AlphaSubmitPolling& polling = {},
                                                           std::stop_token stop = {});

// What a consultant writes about an alpha before submitting it; all four are required texts.
struct ConsultantAlphaDescriptionInput {
  std::string alpha_id;
  std::string idea;
  std::string data_rationale;
  std::string operators_rationale;
};

inline auto json_record(common::json::Tag<ConsultantAlphaDescriptionInput>) {
  using R = ConsultantAlphaDescriptionInput;
  return common::json::record<R>(
      "ConsultantAlphaDescriptionInput", common::json::field("alphaId", &R::alpha_id),
      common::json::field("idea", &R::idea),
      common::json::field("dataRationale", &R::data_rationale),
      common::json::field("operatorsRationale", &R::operators_rationale));
}

// The alpha's description from the three trimmed parts.
std::string consultant_description(std::string_view idea, std::string_view data_rationale,
                                   std::string_view operators_rationale);

// Writes the description into the alpha on the platform (PATCH, keeping its category, name,
// colour and tags) and stores the answer in the library. Consultant accounts only.
Output run_brain_prepare_consultant_alpha_submission(app_state::AppState& state,
                                                     const ConsultantAlphaDescriptionInput& input);

// Dispatcher entries (task commands; the first two read `alphaId`, the third `input`).
Output brain_submit_alpha(CommandCall& call);
Output brain_get_alpha_submit_result(CommandCall& call);
Output brain_prepare_consultant_alpha_submission(CommandCall& call);

// This file's entries.
std::vector<Command> alpha_submission_commands();

}  // namespace signalyard::commands
