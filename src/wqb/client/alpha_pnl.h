// Reading BRAIN's PnL recordset (the answer to GET /alphas/{id}/recordsets/pnl) into its
// records, in row order. Two forms are accepted:
// - typed: {"schema": <table schema>, "records": [[...], ...]} or the same two as an array
//   [schema, records]; every row a positional array;
// - by key: an object with an optional well-formed "schema" and its rows under "records"
//   (or, only when "records" is absent, "results"); each row an array or an object with
//   "date"/"Date" and "pnl"/"PnL"/"value".
// The schema's content never steers the reading. Values that are not finite give none.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_service/alphas/pnl_series.h"
#include "common/error.h"
#include "common/json/reader.h"
#include "wqb/client/alpha_submit.h"

namespace signalyard::app_service::alphas {

// The schema is the platform's common table schema (also read with the self-correlation
// table).
using wqb::client::AlphaTableSchemaDto;

struct AlphaPnlRecordsetResponseDto {
  AlphaTableSchemaDto schema;
  std::vector<std::vector<nlohmann::json>> records;
};

inline auto json_record(common::json::Tag<AlphaPnlRecordsetResponseDto>) {
  using R = AlphaPnlRecordsetResponseDto;
  namespace json = common::json;
  return json::record<R>("AlphaPnlRecordsetResponseDto", json::field("schema", &R::schema),
                         json::field("records", &R::records));
}

// The records in row order. Errors: "pnl response root is not a JSON object", the reader's
// error for a "schema" that is not a well-formed schema, "pnl response missing records
// field", "unsupported pnl records type: {kind}", "unsupported pnl record row type: {kind}".
common::Result<std::vector<PnlRecordRow>> parse_pnl_recordset(nlohmann::json value);

// One row of the by-key reading: an array (parse_pnl_record_row) or an object; any other
// kind fails with "unsupported pnl record row type: {kind}".
common::Result<PnlRecordRow> pnl_record_from_value(nlohmann::json row);

}  // namespace signalyard::app_service::alphas
