// The submit endpoint of an alpha (POST and GET /alphas/{id}/submit) and the records of its
// answers: the submit stage with the platform's checks and its self-correlation table.
//
//   auto response = send_alpha_submit_request(context, common::HttpMethod::kPost, "A1");
//   if (!response) ...;                        // no answer: the message says why
//   auto body = read_alpha_submit_response(response->body);
//   if (body) table = self_correlation_rows_from_recordset(*body->is.self_correlated);
//
// The answers are read strictly (common/json/reader.h): a repeated key, a value of the wrong
// type or trailing text make the whole body unreadable. A table row is read by position, not
// by the table's own column list.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "wqb/client/alpha_records.h"

namespace signalyard::wqb::session {
struct BrainClientContext;
struct BrainResponse;
}  // namespace signalyard::wqb::session

namespace signalyard::wqb::client {

// One column of a platform table (the self-correlation table, the PnL recordset).
struct AlphaTablePropertyDto {
  std::string name;
  std::string title;
  std::string type;
};

inline auto json_record(json::Tag<AlphaTablePropertyDto>) {
  using R = AlphaTablePropertyDto;
  return json::record<R>("AlphaTablePropertyDto", json::field("name", &R::name),
                         json::field("title", &R::title), json::field("type", &R::type));
}

struct AlphaTableSchemaDto {
  std::string name;
  std::string title;
  std::vector<AlphaTablePropertyDto> properties;
};

inline auto json_record(json::Tag<AlphaTableSchemaDto>) {
  using R = AlphaTableSchemaDto;
  return json::record<R>("AlphaTableSchemaDto", json::field("name", &R::name),
                         json::field("title", &R::title),
                         json::field("properties", &R::properties));
}

struct AlphaSelfCorrelationResponseDto {
  AlphaTableSchemaDto schema;
  std::vector<std::vector<nlohmann::json>> records;  // rows of arbitrary values
  std::optional<double> min;
  std::optional<double> max;
};

inline auto json_record(json::Tag<AlphaSelfCorrelationResponseDto>) {
  using R = AlphaSelfCorrelationResponseDto;
  return json::record<R>("AlphaSelfCorrelationResponseDto", json::field("schema", &R::schema),
                         json::field("records", &R::records), json::field("min", &R::min),
                         json::field("max", &R::max));
}

struct AlphaSubmitStageDto {
  std::vector<AlphaCheckDto> checks;  // a missing key reads as an empty list
  std::optional<AlphaSelfCorrelationResponseDto> self_correlated;
};

inline auto json_record(json::Tag<AlphaSubmitStageDto>) {
  using R = AlphaSubmitStageDto;
  return json::record<R>("AlphaSubmitStageDto", json::field("checks", &R::checks).or_default(),
                         json::field("selfCorrelated", &R::self_correlated));
}

struct AlphaSubmitResponseDto {
  AlphaSubmitStageDto is;
};

inline auto json_record(json::Tag<AlphaSubmitResponseDto>) {
  using R = AlphaSubmitResponseDto;
  return json::record<R>("AlphaSubmitResponseDto", json::field("is", &R::is));
}

// ---- the page's form of the table ----

struct SelfCorrelationProperty {
  std::string name;
  std::string title;
  std::string property_type;
};

inline auto json_record(json::Tag<SelfCorrelationProperty>) {
  using R = SelfCorrelationProperty;
  return json::record<R>("SelfCorrelationProperty", json::field("name", &R::name),
                         json::field("title", &R::title),
                         json::field("propertyType", &R::property_type));
}

struct SelfCorrelationSchema {
  std::string name;
  std::string title;
  std::vector<SelfCorrelationProperty> properties;
};

inline auto json_record(json::Tag<SelfCorrelationSchema>) {
  using R = SelfCorrelationSchema;
  return json::record<R>("SelfCorrelationSchema", json::field("name", &R::name),
                         json::field("title", &R::title),
                         json::field("properties", &R::properties));
}

struct SelfCorrelatedAlphaRow {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> instrument_type;
  std::optional<std::string> region;
  std::optional<std::string> universe;
  std::optional<double> correlation;
  std::optional<double> sharpe;
  std::optional<double> returns;
  std::optional<double> turnover;
  std::optional<double> fitness;
  std::optional<double> margin;
};

inline auto json_record(json::Tag<SelfCorrelatedAlphaRow>) {
  using R = SelfCorrelatedAlphaRow;
  return json::record<R>(
      "SelfCorrelatedAlphaRow", json::field("id", &R::id), json::field("name", &R::name),
      json::field("instrumentType", &R::instrument_type), json::field("region", &R::region),
      json::field("universe", &R::universe), json::field("correlation", &R::correlation),
      json::field("sharpe", &R::sharpe), json::field("returns", &R::returns),
      json::field("turnover", &R::turnover), json::field("fitness", &R::fitness),
      json::field("margin", &R::margin));
}

struct SelfCorrelationTable {
  SelfCorrelationSchema schema;
  std::vector<SelfCorrelatedAlphaRow> records;
  std::optional<double> min;
  std::optional<double> max;
};

inline auto json_record(json::Tag<SelfCorrelationTable>) {
  using R = SelfCorrelationTable;
  return json::record<R>("SelfCorrelationTable", json::field("schema", &R::schema),
                         json::field("records", &R::records), json::field("min", &R::min),
                         json::field("max", &R::max));
}

// ---- what the two submission commands answer ----

// brain_submit_alpha's answer: the platform accepted the submission (201) and will judge it.
struct AlphaSubmitAcceptance {
  std::string alpha_id;
  std::uint16_t status_code = 201;
  bool accepted = true;
};

inline auto json_record(json::Tag<AlphaSubmitAcceptance>) {
  using R = AlphaSubmitAcceptance;
  return json::record<R>("AlphaSubmitAcceptance", json::field("alphaId", &R::alpha_id),
                         json::field("statusCode", &R::status_code),
                         json::field("accepted", &R::accepted));
}

// The platform's verdict: `submitted` only for a readable final answer with status 200.
struct AlphaSubmitResult {
  std::vector<AlphaCheckDto> checks;
  std::optional<SelfCorrelationTable> self_correlated;
  bool submitted = false;
};

inline auto json_record(json::Tag<AlphaSubmitResult>) {
  using R = AlphaSubmitResult;
  return json::record<R>("AlphaSubmitResult", json::field("checks", &R::checks),
                         json::field("selfCorrelated", &R::self_correlated),
                         json::field("submitted", &R::submitted));
}

// Why a submission or its verdict failed. The page receives it with the keys of every object
// in ascending byte order (alpha_submit_error_value), and `kind` beside them (added where the
// rejection is sent, as for every command's rejection; it is not one of the record's fields).
struct AlphaSubmitError {
  std::string endpoint;  // the path, or "brain_ready" when the workspace guard refused
  std::string alpha_id;
  std::optional<std::uint16_t> status_code;
  std::optional<std::uint64_t> timeout_seconds;
  std::string message;
  std::optional<std::vector<AlphaCheckDto>> checks;
  std::optional<SelfCorrelationTable> self_correlated;
  // The kind of the failure the message reports: the platform's refusal is kRejected, the
  // verdict poll's time limit kTimeout, a failed call the kind of its error.
  common::ErrorKind kind = common::ErrorKind::kOther;
};

inline auto json_record(json::Tag<AlphaSubmitError>) {
  using R = AlphaSubmitError;
  return json::record<R>(
      "AlphaSubmitError", json::field("endpoint", &R::endpoint),
      json::field("alphaId", &R::alpha_id), json::field("statusCode", &R::status_code),
      json::field("timeoutSeconds", &R::timeout_seconds), json::field("message", &R::message),
      json::field("checks", &R::checks), json::field("selfCorrelated", &R::self_correlated));
}

// The error as the page sees it: every object's keys sorted, absent values and numbers that
// are not finite as null.
nlohmann::json alpha_submit_error_value(const AlphaSubmitError& error);

// "/alphas/{id}/submit", the id as given: the label of the calls and the `endpoint` the page
// sees.
std::string alpha_submit_path(std::string_view alpha_id);

// The request of the submit endpoint (no body, no headers beyond the client's own), the id
// sent as one encoded path segment; an empty id is "failed to call {path}" over the cause.
common::Result<common::HttpRequest> alpha_submit_request(std::string_view api_base_url,
                                                         common::HttpMethod method,
                                                         std::string_view alpha_id,
                                                         std::stop_token stop = {});

// One call of the submit endpoint with the BRAIN calling pattern (an authorised session, one
// forced re-login and one resend after a rejected call; the second answer is final, whatever
// its status). No body, no headers beyond the client's own. The id is sent as one encoded
// path segment; an empty id fails before any request. The error's outermost message is the
// session's own text, "failed to call {path}" or "failed to read {path} response body".
common::Result<session::BrainResponse> send_alpha_submit_request(
    const session::BrainClientContext& context, common::HttpMethod method,
    std::string_view alpha_id, std::stop_token stop = {});

// The whole body as one submit answer, or the reading error.
common::Result<AlphaSubmitResponseDto> read_alpha_submit_response(std::string_view body);

// The page's table: the schema copied (a property's `type` becomes `propertyType`), each row
// read by position (0-4 texts, 5-10 numbers or decimal texts; anything else absent, values
// past position 10 ignored), min and max copied.
SelfCorrelationTable self_correlation_rows_from_recordset(
    const AlphaSelfCorrelationResponseDto& response);

}  // namespace signalyard::wqb::client
