/*
 * Builds and sends the submit call of an alpha and reshapes what comes back for the page.
 * alpha_submit_path gives the readable label for calls and errors, while alpha_submit_request
 * builds the real URL through alpha_url; send_alpha_submit_request hands both to the session. The
 * body then goes through read_alpha_submit_response, and its self-correlation part through
 * self_correlation_rows_from_recordset. No state is kept between calls.
 */
#include "wqb/client/alpha_submit.h"

#include <algorithm>
#include <utility>

#include "common/float_literal.h"
#include "wqb/client/alpha.h"
#include "wqb/session/client.h"

namespace signalyard::wqb::client {

namespace {

// A short row or a cell of another type gives none instead of an error, so one odd cell does not
// cost the rest of the row.
std::optional<std::string> text_at(const std::vector<nlohmann::json>& row, std::size_t index) {
  if (index >= row.size() || !row[index].is_string()) return std::nullopt;
  return row[index].get<std::string>();
}

// A JSON number, or a JSON string that is a decimal number as a whole (no "inf" or "nan").
std::optional<double> number_at(const std::vector<nlohmann::json>& row, std::size_t index) {
  if (index >= row.size()) return std::nullopt;
  const nlohmann::json& value = row[index];
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // The filter runs before the parser because the parser also reads words such as "nan". "1e-3"
  // passes, while "12%" and " 0.5" stop here. An empty text passes too, since all_of is true for
  // an empty range, and is left to the parser.
  const bool decimal = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  });
  if (!decimal) return std::nullopt;
  return common::parse_float_literal(text);
}

}  // namespace

std::string alpha_submit_path(std::string_view alpha_id) {
  std::string path = "/alphas/";
  path += alpha_id;
  path += "/submit";
  return path;
}

common::Result<common::HttpRequest> alpha_submit_request(std::string_view api_base_url,
                                                         common::HttpMethod method,
                                                         std::string_view alpha_id,
                                                         std::stop_token stop) {
  auto url = alpha_url(api_base_url, alpha_id);
  if (!url) {
    return common::fail(
        std::move(url.error()).context("failed to call " + alpha_submit_path(alpha_id)));
  }
  // The suffix is added after the id has been encoded, so its slash stays a path separator.
  common::HttpRequest request(method, *url + "/submit");
  request.set_stop_token(std::move(stop));
  return request;
}

common::Result<session::BrainResponse> send_alpha_submit_request(
    const session::BrainClientContext& context, common::HttpMethod method,
    std::string_view alpha_id, std::stop_token stop) {
  auto request =
      alpha_submit_request(context.config.api_base_url, method, alpha_id, std::move(stop));
  if (!request) return tl::unexpected(std::move(request.error()));
  return session::call_brain_endpoint(context, alpha_submit_path(alpha_id), *request);
}

nlohmann::json alpha_submit_error_value(const AlphaSubmitError& error) {
  // Re-parsing the compact text turns the ordered value into a sorted one and NaN into null.
  return nlohmann::json::parse(json::write(error));
}

common::Result<AlphaSubmitResponseDto> read_alpha_submit_response(std::string_view body) {
  return json::read_text<AlphaSubmitResponseDto>(body);
}

SelfCorrelationTable self_correlation_rows_from_recordset(
    const AlphaSelfCorrelationResponseDto& response) {
  SelfCorrelationTable table;
  table.schema.name = response.schema.name;
  table.schema.title = response.schema.title;
  for (const auto& property : response.schema.properties) {
    table.schema.properties.push_back({property.name, property.title, property.type});
  }
  for (const auto& row : response.records) {
    // The braces fill SelfCorrelatedAlphaRow by position, so this order must match the order of
    // its members; swapping two members of the same type would still compile and misplace values.
    // A row ["A1", null, "X"] gives id "A1", no name, instrument_type "X" and none for the other
    // eight.
    table.records.push_back({text_at(row, 0), text_at(row, 1), text_at(row, 2), text_at(row, 3),
                             text_at(row, 4), number_at(row, 5), number_at(row, 6),
                             number_at(row, 7), number_at(row, 8), number_at(row, 9),
                             number_at(row, 10)});
  }
  table.min = response.min;
  table.max = response.max;
  return table;
}

}  // namespace signalyard::wqb::client
