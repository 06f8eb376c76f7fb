#include "guard/detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include <hs/hs.h>
#include <re2/re2.h>

namespace quellmir::guard {

namespace {

enum class Check : std::uint8_t {
  None,         // the format alone says it: a fixed prefix and length
  Generic,      // `key = value`: group 1 is the key, group 2 the value
  UrlPassword,  // the password of `scheme://user:password@host`
};

struct Builtin {
  std::string_view id;
  std::string_view regex;
  bool caseless;
  Check check;
  // A lighter form for the prefilter, when the expression's own would report an end at
  // every byte of a long value; empty: the expression's own.
  std::string_view prefilter = {};
};

// Specific formats first: where two rules cover the same bytes, the earlier one names it.
// Each expression's first group is the secret (for Generic, the second).
constexpr std::array kBuiltins = {
    Builtin{"private-key",
            R"((-----BEGIN[ A-Z0-9]*PRIVATE KEY(?: BLOCK)?-----(?:[\s\S]*?-----END[ A-Z0-9]*PRIVATE KEY(?: BLOCK)?-----|[A-Za-z0-9+/=\s:,\\-]{64,})))",
            false, Check::None},
    Builtin{"aws-access-key-id",
            R"(\b((?:AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AROA|ANPA|ANVA|APKA)[A-Z2-7]{16})\b)", false,
            Check::None},
    Builtin{"aws-secret-access-key",
            R"((aws[A-Za-z0-9_.-]*(?:secret|key)[A-Za-z0-9_.-]*)(?:\\?["'])?[ \t]*(?:=|:)[ \t]*(?:\\?["'])?([A-Za-z0-9/+]{40})(?:[^A-Za-z0-9/+=]|$))",
            true, Check::Generic},
    Builtin{"github-token",
            R"(\b((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{82})\b)", false,
            Check::None},
    Builtin{"gitlab-token", R"(\b((?:glpat|gldt|glrt|glptt|glsoat)-[A-Za-z0-9_-]{20,}))", false,
            Check::None},
    Builtin{"slack-webhook",
            R"((https://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_/+-]{20,}))",
            false, Check::None},
    Builtin{"slack-token", R"(\b(xox[abposr]-[A-Za-z0-9-]{10,}))", false, Check::None},
    Builtin{"stripe-live-key", R"(\b((?:sk|rk)_live_[A-Za-z0-9]{20,})\b)", false, Check::None},
    Builtin{"google-api-key", R"(\b(AIza[0-9A-Za-z_-]{35}))", false, Check::None},
    Builtin{"google-oauth-client-secret", R"(\b(GOCSPX-[A-Za-z0-9_-]{28}))", false, Check::None},
    Builtin{"anthropic-key", R"(\b(sk-ant-(?:api|admin|oat)[0-9]{2}-[A-Za-z0-9_-]{20,}))", false,
            Check::None},
    Builtin{"openai-key",
            R"(\b(sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{20,}|sk-[A-Za-z0-9]{20}T3BlbkFJ[A-Za-z0-9]{20}|sk-[A-Za-z0-9]{40,}))",
            false, Check::None},
    Builtin{"huggingface-token", R"(\b(hf_[A-Za-z0-9]{34})\b)", false, Check::None},
    Builtin{"npm-token", R"(\b(npm_[A-Za-z0-9]{36})\b)", false, Check::None},
    Builtin{"pypi-token", R"(\b(pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,}))", false, Check::None},
    Builtin{"twilio-api-key", R"(\b(SK[0-9a-fA-F]{32})\b)", false, Check::None},
    Builtin{"sendgrid-key", R"(\b(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}))", false, Check::None},
    Builtin{"jwt", R"(\b(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}))", false,
            Check::None},
    Builtin{"url-password",
            R"(\b[A-Za-z][A-Za-z0-9+.-]{1,30}://[^\s:/@"'<>]{1,128}:([^\s/@"'<>]{1,256})@[A-Za-z0-9.\[-])",
            false, Check::UrlPassword},
    Builtin{"generic-secret",
            R"(((?:passw(?:or)?d|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|auth[_-]?key|private[_-]?key|credential)s?[A-Za-z0-9_.-]*)(?:\\?["'])?[ \t]*(?:=|:=|:|=>)[ \t]*(?:\\?["'])?([^\s"'`,;\\]{8,}))",
            true, Check::Generic,
            R"((?:passw(?:or)?d|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|auth[_-]?key|private[_-]?key|credential)s?[A-Za-z0-9_.-]*(?:\\?["'])?[ \t]*(?:=|:=|:|=>)[ \t]*(?:\\?["'])?[^\s"'`,;\\]{8})"},
    Builtin{"generic-secret",
            R"((--[A-Za-z0-9-]*(?:password|passwd|secret|token|api-?key|apikey|access-?key)[A-Za-z0-9-]*)(?:=|[ \t]+)(?:\\?["'])?([^\s"'`,;\\]{8,}))",
            true, Check::Generic,
            R"(--[A-Za-z0-9-]*(?:password|passwd|secret|token|api-?key|apikey|access-?key)[A-Za-z0-9-]*(?:=|[ \t]+)(?:\\?["'])?[^\s"'`,;\\]{8})"},
};

constexpr std::string_view kPlaceholderPrefix = "QMSECRET_";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Words that mark a value as a stand-in for a secret rather than one.
bool looks_placeholder(std::string_view value) {
  const std::string v = lower(value);
  static constexpr std::array kWords = {
      "changeme", "change_me", "change-me", "xxxx", "****", "....", "your_", "your-", "yourkey",
      "your_api", "example", "placeholder", "dummy", "redacted", "sample", "replace", "insert",
      "todo", "fixme", "<", ">", "qmsecret_", "foobar", "secret_here", "key_here", "token_here"};
  for (const char* w : kWords) {
    if (contains(v, w)) return true;
  }
  const char first = v.front();
  return std::all_of(v.begin(), v.end(), [&](char c) { return c == first; });
}

// A value read from elsewhere at run time, not a value itself.
bool looks_reference(std::string_view value) {
  static constexpr std::array kStarts = {"$", "%", "{{", "@", "&", "*", "process.env", "os.environ",
                                         "os.getenv", "env.", "env[", "secrets.", "vars.",
                                         "settings.", "config.", "self.", "this."};
  const std::string v = lower(value);
  for (const char* s : kStarts) {
    if (std::string_view(v).starts_with(s)) return true;
  }
  return contains(v, "(") || contains(v, "[") || contains(v, "${") || contains(v, "://");
}

bool is_uuid(std::string_view v) {
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (v[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
  }
  return true;
}

bool is_identifier(std::string_view v) {
  bool digit = false;
  for (const char c : v) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '-')) {
      return false;
    }
  }
  return !digit;
}

double entropy_bits(std::string_view v) {
  std::array<unsigned, 256> counts{};
  for (const unsigned char c : v) ++counts[c];
  double h = 0;
  for (const unsigned n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(v.size());
    h -= p * std::log2(p);
  }
  return h;
}

}  // namespace

bool plausible_generic_secret(std::string_view key, std::string_view value) {
  const std::string k = lower(key);
  for (const char* w : {"hash", "sha", "digest", "checksum", "integrity", "fingerprint", "length",
                        "count", "limit", "max", "min", "size", "type", "url", "uri", "path",
                        "file", "name", "expires", "ttl", "timeout"}) {
    if (contains(k, w)) return false;
  }
  if (value.size() < 8) return false;
  if (looks_reference(value) || looks_placeholder(value) || is_uuid(value) || is_identifier(value)) {
    return false;
  }
  if (value.starts_with("data:") || value.starts_with("sha1-") || value.starts_with("sha256-") ||
      value.starts_with("sha384-") || value.starts_with("sha512-")) {
    return false;
  }
  int classes = 0;
  bool lower_c = false, upper_c = false, digit_c = false, other_c = false;
  for (const char c : value) {
    if (c >= 'a' && c <= 'z') lower_c = true;
    else if (c >= 'A' && c <= 'Z') upper_c = true;
    else if (c >= '0' && c <= '9') digit_c = true;
    else other_c = true;
  }
  classes = lower_c + upper_c + digit_c + other_c;
  if (classes < 2 || (!lower_c && !upper_c)) return false;  // numbers, versions, dates
  const double need = value.size() < 12 ? 2.8 : (value.size() < 20 ? 3.0 : 3.3);
  return entropy_bits(value) >= need;
}

struct Detector::Impl {
  struct Rule {
    std::string id;
    std::unique_ptr<RE2> re;
    Check check;
    bool in_prefilter;
  };
  std::vector<Rule> rules;
  std::unordered_set<std::string> allow;
  hs_database_t* db = nullptr;
  // Scratch spaces for concurrent scans: taken and given back under the mutex.
  mutable std::mutex scratch_mutex;
  mutable std::vector<hs_scratch_t*> scratch_free;
  hs_scratch_t* prototype = nullptr;

  ~Impl() {
    for (hs_scratch_t* s : scratch_free) hs_free_scratch(s);
    if (prototype) hs_free_scratch(prototype);
    if (db) hs_free_database(db);
  }

  hs_scratch_t* take_scratch() const {
    {
      std::lock_guard lock(scratch_mutex);
      if (!scratch_free.empty()) {
        hs_scratch_t* s = scratch_free.back();
        scratch_free.pop_back();
        return s;
      }
    }
    hs_scratch_t* s = nullptr;
    if (hs_clone_scratch(prototype, &s) != HS_SUCCESS) throw std::bad_alloc();
    return s;
  }
  void give_scratch(hs_scratch_t* s) const {
    std::lock_guard lock(scratch_mutex);
    scratch_free.push_back(s);
  }
};

// The prefilter's form of an expression: a leading word boundary is dropped, since the
// raw JSON text shows a line feed before a token as `\n`, with a letter before the token.
static std::string prefilter_form(std::string_view regex) {
  std::string out(regex);
  for (std::size_t at = 0; (at = out.find("\\b(", at)) != std::string::npos;) {
    if (at == 0 || out[at - 1] == '(') {
      out.erase(at, 2);
    } else {
      at += 2;
    }
  }
  return out;
}

namespace {

// What a detector's rules are built from, as one string.
std::string rules_key(const std::vector<ExtraRule>& extra, const std::vector<std::string>& allow) {
  std::string key;
  const auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  for (const ExtraRule& r : extra) {
    add(r.id);
    add(r.regex);
  }
  key += '|';
  for (const std::string& a : allow) add(a);
  return key;
}

}  // namespace

std::expected<Detector, std::string> Detector::create(const std::vector<ExtraRule>& extra,
                                                      std::vector<std::string> allow) {
  // The rules of the last detector built are kept with what they were built from:
  // compiling them takes a noticeable fraction of a second, and a process that builds
  // its server again (the tests, many times) would otherwise pay for it each time.
  static std::mutex built_mutex;
  static std::string built_key;
  static std::shared_ptr<const Impl> built;
  std::string key = rules_key(extra, allow);
  std::lock_guard lock(built_mutex);
  if (built && built_key == key) return Detector(built);
  auto compiled = compile(extra, std::move(allow));
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  built_key = std::move(key);
  built = *compiled;
  return Detector(std::move(*compiled));
}

std::expected<std::shared_ptr<const Detector::Impl>, std::string> Detector::compile(
    const std::vector<ExtraRule>& extra, std::vector<std::string> allow) {
  auto impl = std::make_shared<Impl>();
  struct Source {
    std::string id;
    std::string regex;
    bool caseless;
    Check check;
  };
  std::vector<Source> sources;
  std::vector<std::string_view> prefilters;
  for (const Builtin& b : kBuiltins) {
    sources.push_back({std::string(b.id), std::string(b.regex), b.caseless, b.check});
    prefilters.push_back(b.prefilter);
  }
  for (const ExtraRule& r : extra) {
    sources.push_back({r.id, r.regex, false, Check::None});
    prefilters.emplace_back();
  }

  std::vector<std::string> hs_patterns;
  std::vector<unsigned> hs_flags;
  std::vector<unsigned> hs_ids;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    RE2::Options options;
    options.set_case_sensitive(!s.caseless);
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    auto re = std::make_unique<RE2>(s.regex, options);
    if (!re->ok()) return std::unexpected("secret rule `" + s.id + "`: " + re->error());
    // An expression Hyperscan cannot take alone (it is checked one by one below) is run
    // on every text instead of behind the prefilter.
    const std::string form = prefilter_form(prefilters[i].empty() ? s.regex : prefilters[i]);
    const unsigned flags = HS_FLAG_ALLOWEMPTY | (s.caseless ? HS_FLAG_CASELESS : 0u);
    hs_database_t* probe = nullptr;
    hs_compile_error_t* err = nullptr;
    const bool ok = hs_compile(form.c_str(), flags, HS_MODE_BLOCK, nullptr, &probe, &err) == HS_SUCCESS;
    if (probe) hs_free_database(probe);
    if (err) hs_free_compile_error(err);
    if (ok) {
      hs_patterns.push_back(form);
      hs_flags.push_back(flags);
      hs_ids.push_back(static_cast<unsigned>(i));
    }
    impl->rules.push_back({s.id, std::move(re), s.check, ok});
  }
  std::vector<const char*> exprs;
  for (const auto& p : hs_patterns) exprs.push_back(p.c_str());
  hs_compile_error_t* err = nullptr;
  if (hs_compile_multi(exprs.data(), hs_flags.data(), hs_ids.data(),
                       static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK, nullptr, &impl->db,
                       &err) != HS_SUCCESS) {
    std::string message = err && err->message ? err->message : "unknown error";
    if (err) hs_free_compile_error(err);
    return std::unexpected("secret rules: " + message);
  }
  if (hs_alloc_scratch(impl->db, &impl->prototype) != HS_SUCCESS) {
    return std::unexpected("secret rules: no memory for the scanner");
  }
  for (auto& a : allow) impl->allow.insert(std::move(a));
  return std::shared_ptr<const Impl>(std::move(impl));
}

Detector::Detector(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Detector::Detector(Detector&&) noexcept = default;
Detector& Detector::operator=(Detector&&) noexcept = default;
Detector::~Detector() = default;

std::string_view Detector::rule_id(std::uint32_t rule) const { return impl_->rules[rule].id; }
std::size_t Detector::rule_count() const { return impl_->rules.size(); }
bool Detector::needs_whole_text(std::uint32_t rule) const {
  // Extra rules too: nothing is known of how long their matches are.
  return rule == 0 || rule >= kBuiltins.size() || !impl_->rules[rule].in_prefilter;
}

void Detector::prefilter(std::string_view text, std::vector<Hit>& hits) const {
  // Enough to find every string worth a second look; past it, every rule that matched
  // at all is tried on every string (see the caller).
  constexpr std::size_t kMaxHits = 1 << 16;
  struct Context {
    std::vector<Hit>* hits;
    std::size_t room;
  } ctx{&hits, kMaxHits};
  hs_scratch_t* scratch = impl_->take_scratch();
  hs_scan(
      impl_->db, text.data(), static_cast<unsigned>(text.size()), 0, scratch,
      [](unsigned id, unsigned long long, unsigned long long to, unsigned, void* p) -> int {
        auto* c = static_cast<Context*>(p);
        if (c->room == 0) return 0;
        --c->room;
        c->hits->push_back({static_cast<std::size_t>(to), id});
        return 0;
      },
      &ctx);
  impl_->give_scratch(scratch);
  for (std::uint32_t i = 0; i < impl_->rules.size(); ++i) {
    if (!impl_->rules[i].in_prefilter) hits.push_back({text.size(), i});
  }
}

void Detector::confirm(std::uint32_t rule, std::string_view text, std::vector<Match>& out) const {
  const Impl::Rule& r = impl_->rules[rule];
  const int groups = r.re->NumberOfCapturingGroups();
  std::array<re2::StringPiece, 3> sub;
  const int want = std::min(groups, 2) + 1;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!r.re->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                     sub.data(), want)) {
      break;
    }
    const re2::StringPiece whole = sub[0];
    const std::size_t next = static_cast<std::size_t>(whole.data() - text.data()) +
                             std::max<std::size_t>(whole.size(), 1);
    re2::StringPiece secret = whole;
    bool keep = true;
    switch (r.check) {
      case Check::None:
        if (groups >= 1 && sub[1].data() != nullptr) secret = sub[1];
        break;
      case Check::Generic: {
        secret = sub[2];
        // The expression starts at the keyword (a leading name part would slow every
        // search); the whole name is read back here, for the names that rule it out.
        const char* key_begin = sub[1].data();
        while (key_begin > text.data()) {
          const char c = key_begin[-1];
          if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) break;
          --key_begin;
        }
        const char* key_end = sub[1].data() + sub[1].size();
        // The length bound is checked here: written as {8,256} in the expression, it
        // would make RE2's automaton too large for its fast path.
        keep = secret.data() != nullptr && secret.size() <= 256 &&
               plausible_generic_secret(std::string_view(key_begin, static_cast<std::size_t>(key_end - key_begin)),
                                        std::string_view(secret.data(), secret.size()));
        break;
      }
      case Check::UrlPassword: {
        secret = sub[1];
        const std::string_view pw(secret.data(), secret.size());
        const std::string l = lower(pw);
        keep = pw.size() >= 3 && !looks_reference(pw) && !looks_placeholder(pw) &&
               l != "password" && l != "pass" && l != "passwd" && l != "pwd" && l != "secret" &&
               l != "pw";
        break;
      }
    }
    if (keep && !secret.empty()) {
      const std::string_view value(secret.data(), secret.size());
      // The issuers' documented example keys, and text that is already one of our
      // placeholders, are left alone.
      if (contains(value, "EXAMPLE") || value.starts_with(kPlaceholderPrefix) ||
          impl_->allow.contains(std::string(value))) {
        keep = false;
      }
    }
    if (keep && !secret.empty()) {
      const std::size_t b = static_cast<std::size_t>(secret.data() - text.data());
      out.push_back({rule, b, b + secret.size()});
    }
    pos = next;
  }
}

}  // namespace quellmir::guard
