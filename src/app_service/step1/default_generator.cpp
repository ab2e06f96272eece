/*
 * Turns a list of data fields into the full, sorted set of distinct stage-1 expression texts. Each
 * usable field becomes one or two inner texts, each inner text is wrapped into a base term, and
 * each term is expanded through a fixed operator table and a list of whole-expression templates.
 * The generator object adds counts and optional decays around that list, and the resolver hands
 * the object out by strategy id. The tables are function-local statics that nothing changes after
 * they are built. The pool builder reuses stored pools while their marker equals
 * kGeneratorVersion, so edited tables or texts reach those pools only once that constant changes
 * too.
 */
#include "app_service/step1/default_generator.h"

#include <array>
#include <utility>

#include "common/unicode.h"

namespace signalyard::app_service::step1 {
namespace {

// The kind decides how many texts an operator yields per term: kSingle and kSquared one, kWindowed
// one per entry of kWindows, kGrouped one per entry of kGroups, and kParametrised one per pair of
// kParamWindows entry and own value. A new kind needs its own case in add_term_expressions, which
// has no default branch, and a new count in the reserve factor of step1_default_expressions.
enum class OpKind { kSingle, kWindowed, kParametrised, kGrouped, kSquared };

struct Operator {
  std::string_view name;
  OpKind kind;
  // The operator is skipped for a term that contains this text (empty: never skipped).
  std::string_view skip_if_term_contains = {};
  // Read only for kParametrised, as is the list below; an empty list there would make the operator
  // yield nothing.
  std::string_view param = {};
  std::vector<std::string_view> values = {};
};

constexpr std::array<std::string_view, 9> kWindows = {"3",   "5",   "11",  "22",  "66",
                                                      "122", "252", "504", "1008"};
constexpr std::array<std::string_view, 5> kParamWindows = {"5", "22", "66", "120", "240"};
constexpr std::array<std::string_view, 5> kGroups = {"market", "sector", "industry", "subindustry",
                                                     "country"};

// The array size is part of the type, so adding a row means changing 34 in both places. Row order
// does not affect the result, because the texts are sorted at the end.
const std::array<Operator, 34>& operator_table() {
  static const std::array<Operator, 34> table = {{
      {"log", OpKind::kSingle},
      {"reverse", OpKind::kSingle},
      {"rank", OpKind::kSingle, "rank"},
      {"zscore", OpKind::kSingle},
      {"log_diff", OpKind::kSingle},
      {"quantile", OpKind::kSingle},
      {"scale_down", OpKind::kSingle},
      {"ts_rank", OpKind::kWindowed},
      {"ts_zscore", OpKind::kWindowed},
      {"ts_delta", OpKind::kWindowed},
      {"ts_sum", OpKind::kWindowed},
      {"ts_product", OpKind::kWindowed},
      {"ts_ir", OpKind::kWindowed},
      {"ts_std_dev", OpKind::kWindowed},
      {"ts_mean", OpKind::kWindowed, "anl4_totassets_mean"},
      {"ts_min_diff", OpKind::kWindowed},
      {"ts_returns", OpKind::kWindowed},
      {"ts_scale", OpKind::kWindowed},
      {"ts_kurtosis", OpKind::kWindowed},
      {"ts_moment", OpKind::kParametrised, {}, "k", {"2", "3", "4"}},
      {"ts_entropy", OpKind::kParametrised, {}, "buckets", {"10"}},
      {"ts_min_max_cps", OpKind::kWindowed},
      {"ts_min_max_diff", OpKind::kWindowed},
      {"inst_tvr", OpKind::kWindowed},
      {"sigmoid", OpKind::kSingle},
      {"ts_decay_exp_window", OpKind::kParametrised, {}, "factor", {"0.5"}},
      {"ts_percentage", OpKind::kParametrised, {}, "percentage", {"0.2", "0.5", "0.8"}},
      {"vector_neut", OpKind::kSingle},
      {"vector_proj", OpKind::kSingle},
      {"signed_power", OpKind::kSquared},
      {"group_neutralize", OpKind::kGrouped},
      {"group_rank", OpKind::kGrouped},
      {"group_normalize", OpKind::kGrouped},
      {"group_zscore", OpKind::kGrouped},
  }};
  return table;
}

const std::vector<ExpressionTemplate>& whole_expression_templates() {
  static const std::vector<ExpressionTemplate> templates = [] {
    static constexpr std::array<std::string_view, 14> kTexts = {
        "divide(rank(FIELD), rank(returns))",
        "signed_power(FIELD, 0.5)",
        "signed_power(FIELD, 2)",
        "hump(zscore(FIELD), hump=0.01)",
        "last_diff_value(FIELD, 22)",
        "ts_regression(FIELD, returns, 252, lag=0, rettype=0)",
        "\n    my_group = market;\n    my_group2 = bucket(rank(cap),range='0,1,0.1');\n"
        "    alpha=rank(group_rank(ts_decay_linear(volume/ts_sum(volume,252),10),my_group)"
        "*group_rank(ts_rank(FIELD, 22),my_group)*group_rank(-ts_delta(close,5),my_group));\n"
        "    trade_when(volume>adv20,group_neutralize(alpha,my_group2),-1)\n    ",
        "\n    ts_mean(FIELD, 252) / ts_std_dev(FIELD, 252)\n    ",
        "ts_mean({field}, 252) + ts_std_dev({field}, 252)",
        "ts_mean({field}, 22) + ts_std_dev({field}, 22)",
        "ts_mean({field}, 22) * ts_std_dev({field}, 22)",
        "ts_regression(ts_zscore(ts_mean(FIELD, 252),500), "
        "ts_zscore(ts_std_dev(FIELD, 252),500),500)",
        "1 / ts_std_dev(ts_regression(ts_zscore(ts_mean(FIELD, 252),500), "
        "ts_zscore(ts_std_dev(FIELD, 252),500),500), 500)",
        "\n    residual = ts_regression(ts_zscore(ts_mean(FIELD, 252),500), "
        "ts_zscore(ts_std_dev(FIELD, 252), 500), 500);\n"
        "    residual/ts_std_dev(residual, 500)\n    ",
    };
    std::vector<ExpressionTemplate> out;
    out.reserve(kTexts.size());
    // The texts mix two placeholder spellings, so both are passed for every template.
    for (std::string_view t : kTexts) out.push_back(ExpressionTemplate(t, {"FIELD", "{field}"}));
    return out;
  }();
  return templates;
}

// For close this gives winsorize(ts_backfill(close, 120), std=4). Operators and templates receive
// this whole text, never the bare field id.
std::string base_term(std::string_view inner) {
  std::string t = "winsorize(ts_backfill(";
  t += inner;
  t += ", 120), std=4)";
  return t;
}

// Adds only the parentheses, so a non-empty rest must bring its own leading comma. The 2 in the
// reserve is for the two parentheses.
std::string call(std::string_view op, std::string_view term, std::string_view rest) {
  std::string s;
  s.reserve(op.size() + term.size() + rest.size() + 2);
  s += op;
  s += '(';
  s += term;
  s += rest;
  s += ')';
  return s;
}

// Appends every text one base term yields (the term, the operator table, the templates).
void add_term_expressions(const std::string& term, std::vector<std::string>& out) {
  out.push_back(term);
  for (const Operator& op : operator_table()) {
    // The search covers the whole term, wrapper included, and is case-sensitive. A field id
    // containing rank loses only the rank operator; ts_rank and group_rank still apply.
    if (!op.skip_if_term_contains.empty() &&
        term.find(op.skip_if_term_contains) != std::string::npos) {
      continue;
    }
    switch (op.kind) {
      case OpKind::kSingle:
        out.push_back(call(op.name, term, ""));
        break;
      case OpKind::kWindowed:
        for (std::string_view w : kWindows) {
          out.push_back(call(op.name, term, std::string(", ") + std::string(w)));
        }
        break;
      case OpKind::kParametrised:
        for (std::string_view w : kParamWindows) {
          for (std::string_view v : op.values) {
            // With window 5 and value 2, ts_moment gets ", 5, k=2" after the term; its three
            // values over five windows make 15 texts.
            std::string rest = ", ";
            rest += w;
            rest += ", ";
            rest += op.param;
            rest += '=';
            rest += v;
            out.push_back(call(op.name, term, rest));
          }
        }
        break;
      case OpKind::kGrouped:
        for (std::string_view g : kGroups) {
          out.push_back(call(op.name, term, std::string(",densify(") + std::string(g) + ")"));
        }
        break;
      case OpKind::kSquared:
        out.push_back(call(op.name, term, ", 2"));
        break;
    }
  }
  for (const ExpressionTemplate& t : whole_expression_templates()) out.push_back(t.fill(term));
}

}  // namespace

std::vector<std::string> step1_default_expressions(std::span<const GeneratorFieldInput> fields) {
  std::vector<std::string> inner;
  for (const auto& f : fields) {
    if (f.fieldType != "MATRIX") continue;
    // Trimming comes before the duplicate check, so "close" and " close " end up as one term, and
    // a blank id yields none.
    std::string_view id = common::trim_white_space(f.id);
    if (!id.empty()) inner.emplace_back(id);
  }
  for (const auto& f : fields) {
    if (f.fieldType != "VECTOR") continue;
    std::string_view id = common::trim_white_space(f.id);
    if (id.empty()) continue;
    // A VECTOR field enters only through these two aggregates, so it gives two base terms where a
    // MATRIX field gives one.
    inner.push_back(call("vec_avg", id, ""));
    inner.push_back(call("vec_sum", id, ""));
  }
  // Equal inner texts give equal terms; generating them once keeps the work linear in the
  // distinct terms and the output unchanged.
  sort_unique_texts(inner);

  std::vector<std::string> out;
  // 221 is the most one term can yield: the term itself, 10 single, 15 * 9 = 135 windowed, 8 * 5 =
  // 40 parametrised, 4 * 5 = 20 grouped and 1 squared text, plus 14 templates. It only sizes the
  // buffer; skipped operators make the real number smaller.
  out.reserve(inner.size() * 221);
  for (const auto& r : inner) add_term_expressions(base_term(r), out);
  // Still needed although the terms are distinct: the squared operator and the template
  // signed_power(FIELD, 2) spell the same expression for a term. It also sets the ascending order
  // the header promises.
  sort_unique_texts(out);
  return out;
}

common::Result<Step1GeneratorOutput> Step1DefaultGenerator::generate(
    const Step1GeneratorInput& input) const {
  // Only a list with no entries is refused. Fields of other types or with blank ids pass this
  // check, and the call then succeeds with zero expressions.
  if (input.fields.empty()) return common::fail("step1 生成器至少需要一个数据字段");

  Step1GeneratorOutput out;
  out.strategy_id = std::string(name());
  for (const auto& f : input.fields) {
    // Counts input entries by type, before trimming and removal of duplicates, so the figures can
    // exceed the number of fields that contributed terms.
    if (f.fieldType == "MATRIX") ++out.matrix_field_count;
    if (f.fieldType == "VECTOR") ++out.vector_field_count;
  }
  out.input_field_count = input.fields.size();
  out.expressions = step1_default_expressions(input.fields);
  out.expression_count = out.expressions.size();
  if (input.config.includeDecayOutput) {
    std::vector<ExpressionDecay> decays;
    decays.reserve(out.expressions.size());
    // Copies each text, since the plain list stays in the output beside the pairs.
    for (const auto& e : out.expressions) decays.push_back({e, input.config.decay});
    out.expression_decays = std::move(decays);
  }
  return out;
}

const Step1DefaultGenerator& step1_default_generator() {
  static const Step1DefaultGenerator instance;
  return instance;
}

common::Result<const Step1ExpressionGenerator*> resolve_step1_generator(
    std::string_view strategy_id) {
  // The pointer refers to the static instance, so callers must not delete it and may keep it while
  // the program runs.
  if (strategy_id == kStep1DefaultStrategyId) return &step1_default_generator();
  return common::fail("未知的 step1 生成策略: " + std::string(strategy_id));
}

}  // namespace signalyard::app_service::step1
