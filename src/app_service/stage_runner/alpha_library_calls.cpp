#include "app_service/stage_runner/alpha_library_calls.h"

namespace signalyard::app_service::stage_runner {

// Interim forms until the alpha library's row store is in place.
std::string dataset_tag_like_pattern(std::string_view dataset_id) {
  std::string out;
  for (char c : dataset_id) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "\\_%";
}

std::string stage_alpha_color(const wqb::client::BrainAlpha& /*alpha*/) { return "RED"; }

common::Status store_stage_alpha(const storage::StoragePaths& /*paths*/,
                                 const wqb::client::BrainAlpha& /*alpha*/) {
  return {};
}

}  // namespace signalyard::app_service::stage_runner
