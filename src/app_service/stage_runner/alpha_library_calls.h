// The stage runner's calls into the alpha library, kept in one place: the LIKE pattern of a
// run's tag prefix, the stored colour of an alpha, and storing an alpha row.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/database.h"
#include "wqb/client/alpha_item.h"

namespace signalyard::app_service::stage_runner {

// The pattern (for "LIKE ? ESCAPE '\'") of tags that start with `dataset_id` and an
// underscore; "%" and "_" inside the id match only themselves.
std::string dataset_tag_like_pattern(std::string_view dataset_id);

// The colour the library stores for the alpha (and the stage runner sends to BRAIN).
std::string stage_alpha_color(const wqb::client::BrainAlpha& alpha);

// Inserts or refreshes the alpha's row in the local library (one statement, no transaction).
common::Status store_stage_alpha(storage::WorkspaceAccess workspace,
                                 const wqb::client::BrainAlpha& alpha);

}  // namespace signalyard::app_service::stage_runner
