#include "app_service/step3/expression_pool.h"

#include <utility>
#include <vector>

#include "app_service/step3/default_generator.h"

namespace signalyard::app_service::step3 {

common::Result<PreparedSeedPool> build_step3_expression_pool(
    const storage::StoragePaths& storage, const Step3FlowRequest& request,
    const std::optional<PoolProgressReporter>& progress) {
  // An unknown strategy is refused before anything else: it is never served from a stored pool
  // and no prune runs under it.
  auto generator = resolve_step3_generator(request.strategy_id);
  if (!generator) return tl::unexpected(std::move(generator.error()));
  const auto generate = [generator = *generator](std::vector<GeneratorSeed> seeds) {
    Step3GeneratorInput input;
    input.seeds = std::move(seeds);
    return generator->generate(input);
  };
  return build_seed_expression_pool(storage, request, generate, progress);
}

}  // namespace signalyard::app_service::step3
