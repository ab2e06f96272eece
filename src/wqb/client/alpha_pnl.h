// An alpha's PnL recordset (GET /alphas/{id}/recordsets/pnl): its request, and its answer read
// into records in row order. Two forms are accepted:
// - typed: {"schema": <table schema>, "records": [[...], ...]} or the same two as an array
//   [schema, records]; every row a positional array;
// - by key: an object with an optional well-formed "schema" and its rows under "records"
//   (or, only when "records" is absent, "results"); each row an array or an object with
//   "date"/"Date" and "pnl"/"PnL"/"value".
// The schema's content never steers the reading. Values that are not finite give none.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json/reader.h"
#include "wqb/client/alpha_submit.h"

namespace signalyard::wqb::client {

// "GET /alphas/{id}/recordsets/pnl", the id as given.
std::string alpha_pnl_label(std::string_view alpha_id);

// The GET of {api base}/alphas/{id}/recordsets/pnl, the id encoded as in alpha_url. An empty
// id (nothing a retry could change) is "failed to call {label}" over the cause.
common::Result<common::HttpRequest> alpha_pnl_request(std::string_view api_base_url,
                                                      std::string_view alpha_id);

struct PnlRecordRow {
  std::optional<std::string> date;  // the first element when it is a text, unchanged
  std::optional<double> value;      // the second element as a finite number

  friend bool operator==(const PnlRecordRow&, const PnlRecordRow&) = default;
};

// One recordset row: element 0 a text (copied as it is, not validated), element 1 a JSON
// number or a text holding one decimal literal with no blanks. A value that is not finite
// ("nan", "inf", "1e999") gives none, as does anything else; elements past the second are
// ignored. Never fails.
PnlRecordRow parse_pnl_record_row(std::vector<nlohmann::json> row);

struct AlphaPnlRecordsetResponseDto {
  AlphaTableSchemaDto schema;
  std::vector<std::vector<nlohmann::json>> records;
};

inline auto json_record(common::json::Tag<AlphaPnlRecordsetResponseDto>) {
  using R = AlphaPnlRecordsetResponseDto;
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

}  // namespace signalyard::wqb::client
