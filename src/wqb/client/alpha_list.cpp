/*
 * Builds the request for one page of the user's alphas and turns the answer into an AlphaListPage
 * or an error text. On the way out, alpha_list_request joins the query pairs to the URL and checks
 * the result. On the way back, read_alpha_list_answer picks by status: a 2xx body is read into
 * entries, another status becomes a Chinese message with a shortened copy of the body. Sending the
 * request and moving on to the next page are left to the caller.
 */
#include "wqb/client/alpha_list.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/http_status.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/unicode.h"

namespace signalyard::wqb::client {
namespace {

// Counted in bytes, not characters, and without the "..." added after a cut, so a summary can
// reach 243 bytes.
constexpr std::size_t kSummaryLimit = 240;

// The length of the UTF-8 sequence that starts at `i` and its code point; a byte that starts
// no valid sequence counts as one character of its own.
std::size_t utf8_char_at(std::string_view text, std::size_t i, char32_t& code_point) {
  // char may be signed; without the cast, bytes from 0x80 up could turn negative and miss the
  // range tests below.
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  char32_t cp = lead;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0x80) {
    // Stray continuation bytes and the leads C0 and C1 end up here. U+FFFD is not white space, so
    // collapse_whitespace copies the byte unchanged.
    code_point = 0xFFFD;
    return 1;
  }
  // Keeps the loop below inside the text. A sequence cut off at the end, such as E3 80, is then
  // taken byte by byte.
  if (i + length > text.size()) {
    code_point = 0xFFFD;
    return 1;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      code_point = 0xFFFD;
      return 1;
    }
    // Each continuation byte adds six bits: for E3 80 80, cp goes from 0x3 to 0xC0 to 0x3000, the
    // ideographic space.
    cp = (cp << 6) | (c & 0x3F);
  }
  code_point = cp;
  return length;
}

// The 403 answers that reject the session's credentials rather than the user's rights.
bool is_credentials_rejection(std::string_view body) {
  if (body.find("不正确的身份认证信息") != std::string_view::npos) return true;
  std::string lower(body);
  // Changes ASCII letters only, so the bytes of multi-byte characters stay as they are.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("authentication credentials") != std::string::npos;
}

}  // namespace

common::QueryPairs alpha_list_query_pairs(const AlphaListQuery& query) {
  common::QueryPairs pairs;
  // Limit and offset are sent even when 0, and a default query therefore asks for limit=0; callers
  // must set the limit.
  pairs.emplace_back("limit", fmt::format("{}", query.limit));
  pairs.emplace_back("offset", fmt::format("{}", query.offset));
  const auto text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) pairs.emplace_back(std::string(key), *value);
  };
  text("stage", query.stage);
  text("order", query.order);
  text("settings.region", query.region);
  text("settings.universe", query.universe);
  if (query.delay) pairs.emplace_back("settings.delay", fmt::format("{}", *query.delay));
  text("settings.instrumentType", query.instrument_type);
  text("status", query.status);
  // False and absent differ: false sends the pair hidden=false, absent sends nothing.
  if (query.hidden) pairs.emplace_back("hidden", *query.hidden ? "true" : "false");
  text("tag", query.tag);
  // The comparison sign is part of the key, here and in the date filters below. A minimum of 0.0
  // is present and so is sent.
  if (query.min_sharpe) {
    pairs.emplace_back("is.sharpe>=", json::format_query_float(*query.min_sharpe));
  }
  if (query.min_fitness) {
    pairs.emplace_back("is.fitness>=", json::format_query_float(*query.min_fitness));
  }
  text("dateCreated>", query.created_after);
  text("dateCreated<", query.created_before);
  return pairs;
}

common::HttpRequest build_alpha_list_request(std::string_view api_base_url,
                                             const AlphaListQuery& query) {
  return common::HttpRequest(common::HttpMethod::kGet,
                             common::append_query(std::string(api_base_url) + "/users/self/alphas",
                                                  alpha_list_query_pairs(query)));
}

// The five free JSON values of the item are not taken over and go away with it. A new field shared
// by both types needs its own line here, or it silently stays at its default.
AlphaListEntry to_alpha_list_entry(AlphaItemDto item) {
  AlphaListEntry entry;
  entry.id = std::move(item.id);
  entry.type = std::move(item.type);
  entry.author = std::move(item.author);
  entry.settings = std::move(item.settings);
  entry.regular = std::move(item.regular);
  entry.date_created = std::move(item.date_created);
  entry.date_submitted = std::move(item.date_submitted);
  entry.date_modified = std::move(item.date_modified);
  entry.name = std::move(item.name);
  entry.favorite = item.favorite;
  entry.hidden = item.hidden;
  entry.color = std::move(item.color);
  entry.category = std::move(item.category);
  entry.tags = std::move(item.tags);
  entry.classifications = std::move(item.classifications);
  entry.grade = std::move(item.grade);
  entry.stage = std::move(item.stage);
  entry.status = std::move(item.status);
  entry.is = std::move(item.is);
  entry.os = std::move(item.os);
  entry.train = std::move(item.train);
  entry.test = std::move(item.test);
  entry.prod = std::move(item.prod);
  entry.origin = std::move(item.origin);
  return entry;
}

common::Result<AlphaListPage> read_alpha_list_page(std::string_view body) {
  auto response = json::read_text<AlphaListResponseDto>(body);
  if (!response) {
    return tl::unexpected(
        std::move(response.error())
            .context(fmt::format("failed to parse {} response", kAlphaListLabel)));
  }
  AlphaListPage page;
  page.count = response->count;
  page.next = std::move(response->next);
  page.previous = std::move(response->previous);
  page.results.reserve(response->results.size());
  for (auto& item : response->results) page.results.push_back(to_alpha_list_entry(std::move(item)));
  return page;
}

std::string collapse_whitespace(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  // Byte offsets where a character of `collapsed` ends, to cut at a whole character.
  std::size_t cut = 0;
  // Stays set once the limit is passed. The output only grows, so cut then keeps the last
  // whole-character end within 240 bytes.
  bool over = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t length = utf8_char_at(text, i, cp);
    // Each white-space character gives its own space, so runs keep their count: two tabs become
    // two spaces, and a three-byte U+3000 shrinks to one byte.
    if (common::is_unicode_white_space(cp)) {
      collapsed += ' ';
    } else {
      collapsed.append(text.substr(i, length));
    }
    // With 239 ASCII letters and then a three-byte character the size goes from 239 to 242, so cut
    // stays at 239 and the result is those 239 bytes plus "...".
    if (collapsed.size() <= kSummaryLimit) {
      cut = collapsed.size();
    } else {
      over = true;
    }
    i += length;
  }
  if (!over) return collapsed;
  collapsed.resize(cut);
  collapsed += "...";
  return collapsed;
}

std::string alpha_list_error_message(std::uint16_t status, std::string_view body) {
  // Trimming only decides whether there is a summary; the summary itself comes from the untrimmed
  // body, so leading blanks count towards the limit.
  const std::string summary = common::trim_white_space(body).empty()
                                  ? std::string()
                                  : "；响应摘要：" + collapse_whitespace(body);
  // A 403 has two texts: one for rejected credentials, one for a missing right.
  enum class When { kAlways, kCredentials, kOtherwise };
  struct StatusText {
    std::uint16_t status;
    When when;
    std::string_view text;
  };
  static constexpr std::array kStatusTexts = {
      StatusText{401, When::kAlways,
                 "拉取线上 Alpha 列表失败：Brain 登录状态已失效（HTTP 401），请重新验证 Brain "
                 "账号后再试"},
      StatusText{403, When::kCredentials,
                 "拉取线上 Alpha 列表失败：Brain 登录凭证无效或已过期（HTTP 403），请重新验证 "
                 "Brain 账号后再试"},
      StatusText{403, When::kOtherwise,
                 "拉取线上 Alpha 列表失败：当前 Brain 账号暂时没有访问该列表的权限（HTTP 403）"},
      StatusText{429, When::kAlways,
                 "拉取线上 Alpha 列表失败：Brain 接口触发限流（HTTP 429），工具稍后会自动重试"
                 "其他分页"},
  };
  // The body is searched just for a 403; a 401 gets its text whatever the body says.
  const bool credentials = status == 403 && is_credentials_rejection(body);
  for (const auto& entry : kStatusTexts) {
    if (entry.status != status) continue;
    // For a 403 exactly one of its two rows fits: with credentials true the kCredentials row gives
    // true == true, with false the kOtherwise row gives false == false.
    if (entry.when == When::kAlways || (entry.when == When::kCredentials) == credentials) {
      return std::string(entry.text) + summary;
    }
  }
  if (status >= 500 && status <= 599) {
    return fmt::format(
        "拉取线上 Alpha 列表失败：Brain 服务器暂时异常（HTTP {}），工具稍后会自动重试其他分页{}",
        status, summary);
  }
  // Takes what neither the table nor the 5xx range covers, such as 404 or a redirect like 302.
  return fmt::format("拉取线上 Alpha 列表失败：接口返回异常状态（HTTP {}）{}", status, summary);
}

common::Result<common::HttpRequest> alpha_list_request(std::string_view api_base_url,
                                                       const AlphaListQuery& query) {
  common::HttpRequest request = build_alpha_list_request(api_base_url, query);
  // The normalized URL serves as a check only; the request keeps the URL as it was built.
  if (auto valid = common::normalize_url(request.url); !valid) {
    return common::fail(
        std::move(valid.error())
            .context("failed to build " + std::string(kAlphaListLabel) + " request"));
  }
  return request;
}

common::Result<AlphaListPage> read_alpha_list_answer(std::uint16_t status, std::string_view body) {
  if (status < 200 || status > 299) {
    return common::fail(common::http_status_error(status, alpha_list_error_message(status, body)));
  }
  return read_alpha_list_page(body);
}

}  // namespace signalyard::wqb::client
