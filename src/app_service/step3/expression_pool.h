// The stage-3 pool builder: the stage's generator, named by the request's strategy, over the
// seeds that pools/seed_pool.h selects, with the stored pool reused while the seeds stay the
// same.
//
//   auto pool = step3::build_step3_expression_pool(pinned_storage, request, reporter);
#pragma once

#include <optional>

#include "app_service/pools/expression_pool.h"
#include "app_service/pools/flow_requests.h"
#include "app_service/pools/seed_pool.h"
#include "common/error.h"
#include "storage/storage_paths.h"

namespace signalyard::app_service::step3 {

// Errors are single texts for the page: the strategy lookup's "未知的 step3 生成策略: {id}"
// (checked before anything else: no event, no table work, never served from a stored pool),
// then those of build_seed_expression_pool.
// REQUIRES: the request passed validate_step3_request.
common::Result<PreparedSeedPool> build_step3_expression_pool(
    const storage::StoragePaths& storage, const Step3FlowRequest& request,
    const std::optional<PoolProgressReporter>& progress);

}  // namespace signalyard::app_service::step3
