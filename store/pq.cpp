// libpq behind RAII handles: connecting with our defaults, binary parameters and results.
#include "store/pq.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>

#include "common/ascii.h"
#include "common/hex.h"

namespace store::pq {

namespace {

// Percent-decodes a URL part; bytes that are not a valid escape stay as written.
std::string percentDecoded(std::string_view s) {
  constexpr auto kHex = common::hexValue;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a "%4" at the very end is kept as it is. For
    // "%40" the digits give 4 * 16 + 0 = 64, which is '@'.
    if (s[i] == '%' && i + 2 < s.size() && kHex(s[i + 1]) >= 0 && kHex(s[i + 2]) >= 0) {
      out += static_cast<char>(kHex(s[i + 1]) * 16 + kHex(s[i + 2]));
      // Skips the two digits; the loop's own increment steps past the last of them.
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Reads n bytes, most significant first, as PostgreSQL's binary format sends integers; n may be at
// most 8. The bytes 01 02 give (1 << 8) | 2 = 258. Without the cast to unsigned char, a byte of
// 0x80 or more could be sign-extended and overwrite the higher bits.
std::uint64_t bigEndian(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  }
  return v;
}

}  // namespace

// Collects each spelling of the password that an error message might quote, for scrubbed() to
// hide. It looks in the user part, in the query string and in libpq's own parse, and returns an
// empty list for a URL without a password.
std::vector<std::string> secretsOf(std::string_view url) {
  std::vector<std::string> raw;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    auto start = scheme + 3;
    auto end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Splits at the last '@' and then at the first ':', so a password that contains either
    // unescaped is still taken whole: "u:p@ss@host" gives "p@ss".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        raw.emplace_back(userinfo.substr(colon + 1));
      }
    }
  }
  if (auto q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (pair.starts_with("password=")) {
        raw.emplace_back(pair.substr(9));
      }
      if (amp == std::string_view::npos) {
        break;
      }
      query.remove_prefix(amp + 1);
    }
  }
  std::vector<std::string> out;
  for (const auto& r : raw) {
    // Both forms are kept, since a message may show the URL as written or the decoded value:
    // "p%40ss" adds itself and "p@ss".
    out.push_back(r);
    out.push_back(percentDecoded(r));
  }
  // libpq's own reading of the URL, in case it finds a password we did not.
  char* err = nullptr;
  // libpq needs a terminating zero, which a string_view does not promise.
  std::string copy(url);
  if (PQconninfoOption* options = PQconninfoParse(copy.c_str(), &err)) {
    for (auto* o = options; o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) {
        out.emplace_back(o->val);
      }
    }
    PQconninfoFree(options);
  }
  // libpq allocates this text when the URL does not parse, and it is ours to free. The parse
  // failure itself is ignored here, because connecting will report it.
  if (err != nullptr) {
    PQfreemem(err);
  }
  // An empty secret must not get through: scrubbed() would find it at every position and insert
  // asterisks without end.
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  // Longest first, so a secret that holds another is replaced whole.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string scrubbed(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out = common::collapseRuns(text, " \t\r\n");
  for (const auto& s : secrets) {
    // The search resumes after the three asterisks just written. Resuming at pos would never
    // finish for a secret such as "*", which its own replacement contains.
    for (auto pos = out.find(s); pos != std::string::npos; pos = out.find(s, pos + 3)) {
      out.replace(pos, s.size(), "***");
    }
  }
  return out;
}

// ---------------------------------------------------------------- Params

void Params::add(std::string value, Type type, bool isNull) {
  // The five arrays run in parallel, one entry per parameter in the order $1, $2 and so on, so a
  // null gets an empty value to keep the indexes aligned. libpq takes a null pointer as SQL NULL,
  // whereas an empty string has a valid pointer and length 0. Format 1 marks the value as binary.
  values_.push_back(std::move(value));
  types_.push_back(static_cast<unsigned>(type));
  pointers_.push_back(isNull ? nullptr : values_.back().data());
  lengths_.push_back(static_cast<int>(values_.back().size()));
  formats_.push_back(1);
}

Params& Params::bytes(std::string_view v) {
  add(std::string(v), Type::kBytes, false);
  return *this;
}

Params& Params::text(std::string_view v) {
  add(std::string(v), Type::kText, false);
  return *this;
}

// The binary form of a bigint is eight bytes, most significant first, so the loop fills from the
// back. For 258 the last byte becomes 2 and the one before it 1. Negative numbers go through as
// two's complement.
Params& Params::int64(std::int64_t v) {
  std::string be(8, '\0');
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    be[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  add(std::move(be), Type::kInt64, false);
  return *this;
}

// The type is still needed, because query() passes one for each parameter and the server uses it
// to resolve the statement.
Params& Params::null(Type type) {
  add({}, type, true);
  return *this;
}

// ---------------------------------------------------------------- Result

void Result::Clear::operator()(PGresult* r) const { PQclear(r); }

int Result::rows() const { return PQntuples(r_.get()); }

bool Result::isNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }

// Takes the length from libpq, so zero bytes inside a value survive. A null column comes back as
// an empty string; only isNull() tells the two apart.
std::string Result::bytes(int row, int col) const {
  return std::string(PQgetvalue(r_.get(), row, col),
                     static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
}

// The width alone decides how the bytes are read, so the column must be an integer type. The
// narrowing casts restore the sign: the two bytes ff ff are 65535 unsigned and -1 as int16_t. A
// null has length 0 and gives 0, as does any other width.
std::int64_t Result::integer(int row, int col) const {
  const char* p = PQgetvalue(r_.get(), row, col);
  switch (PQgetlength(r_.get(), row, col)) {
    case 2:
      return static_cast<std::int16_t>(bigEndian(p, 2));
    case 4:
      return static_cast<std::int32_t>(bigEndian(p, 4));
    case 8:
      return static_cast<std::int64_t>(bigEndian(p, 8));
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- Conn

namespace {

// The kind of a statement's failure, from its SQLSTATE and the connection's state.
Failure::Kind kindOfState(const char* state, PGconn* c) {
  // A result without an SQLSTATE is treated as an empty code, which matches none of the tests
  // below and ends as kOther unless the connection is down.
  const std::string_view code = state != nullptr ? state : "";
  // Connection exceptions, and the server shutting down or not yet taking connections.
  if (PQstatus(c) == CONNECTION_BAD || code.starts_with("08") || code.starts_with("57P")) {
    return Failure::Kind::kConnection;
  }
  if (code.starts_with("23")) {
    return Failure::Kind::kConflict;  // integrity constraint violation
  }
  if (code == "53100") {
    return Failure::Kind::kFull;  // disk_full
  }
  if (code == "25006") {
    return Failure::Kind::kReadOnly;  // read_only_sql_transaction
  }
  if (code == "53300" || code == "55P03") {
    return Failure::Kind::kBusy;  // too_many_connections, lock_not_available
  }
  return Failure::Kind::kOther;
}

}  // namespace

void Conn::Finish::operator()(PGconn* c) const { PQfinish(c); }

std::expected<Conn, Failure> Conn::connect(const std::string& url,
                                           std::string_view applicationName) {
  std::string app(applicationName);
  // A dead server or network is noticed within seconds, not at the kernel's
  // two-hour keepalive default; the URL may set its own values.
  const char* keywords[] = {"connect_timeout",     "keepalives",       "keepalives_idle",
                            "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                            "application_name",    "dbname",           nullptr};
  // Matched with the keywords by position. A silent peer is given up after about 10 + 3 * 3 = 19
  // seconds of keepalives, and unacknowledged data after 15000 milliseconds. The final 1 in the
  // call below lets libpq expand dbname as a URL; later entries override earlier ones, so the URL
  // has to stay last for its settings to win.
  const char* values[] = {"5", "1", "10", "3", "3", "15000", app.c_str(), url.c_str(), nullptr};
  auto secrets = secretsOf(url);
  // Owning the handle at once matters because libpq wants PQfinish even for an attempt that
  // failed. The secrets go in now so that failure() can already scrub the connection error.
  Conn conn(PQconnectdbParams(keywords, values, 1), secrets);
  if (!conn.c_) {
    return std::unexpected(Failure::other("out of memory while connecting"));
  }
  if (PQstatus(conn.c_.get()) != CONNECTION_OK) {
    return std::unexpected(Failure{Failure::Kind::kConnection, conn.failure().text});
  }
  // libpq would print the server's notices (a shutdown's "terminating connection",
  // say) straight to standard error; what matters is logged by us, once.
  PQsetNoticeProcessor(
      conn.c_.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// Used where there is no result to ask, so it has no SQLSTATE and can only tell a lost connection
// from anything else.
Failure Conn::failure() const {
  // libpq's first line says what failed; the rest are hints ("Is the server running...").
  std::string_view text = PQerrorMessage(c_.get());
  text = text.substr(0, text.find('\n'));
  const bool broken = !c_ || PQstatus(c_.get()) == CONNECTION_BAD;
  return Failure{broken ? Failure::Kind::kConnection : Failure::Kind::kOther,
                 scrubbed(text, secrets_)};
}

// Takes ownership of r, so the caller must not clear it, and frees it on every failure path. The
// server's primary message and SQLSTATE are preferred; a null result or one without that message
// falls back to the connection's own error text.
std::expected<Result, Failure> Conn::check(PGresult* r) {
  Result result(r);
  if (r == nullptr) {
    return std::unexpected(failure());
  }
  auto status = PQresultStatus(r);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    return result;
  }
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary != nullptr && *primary != '\0') {
    return std::unexpected(Failure{kindOfState(PQresultErrorField(r, PG_DIAG_SQLSTATE), c_.get()),
                                   scrubbed(primary, secrets_)});
  }
  return std::unexpected(failure());
}

// For statements without parameters whose rows, if any, do not matter. The text goes to the server
// as it stands, so values belong in query() instead.
std::expected<void, Failure> Conn::exec(const std::string& sql) {
  auto r = check(PQexec(c_.get(), sql.c_str()));
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

std::expected<Result, Failure> Conn::query(const std::string& sql, const Params& params) {
  // The parameter types are stored as unsigned and handed to libpq as an array of Oid, so the two
  // must have the same size.
  static_assert(sizeof(Oid) == sizeof(unsigned));
  return check(PQexecParams(c_.get(), sql.c_str(), params.size(), params.types(), params.values(),
                            params.lengths(), params.formats(), 1));
}

// The enumerators' numeric values are passed on as PostgreSQL type OIDs. The name lives as long as
// the connection, and the server refuses to prepare it a second time.
std::expected<void, Failure> Conn::prepare(const std::string& name, const std::string& sql,
                                           const std::vector<Type>& types) {
  std::vector<Oid> oids;
  for (auto t : types) {
    oids.push_back(static_cast<Oid>(t));
  }
  auto r = check(
      PQprepare(c_.get(), name.c_str(), sql.c_str(), static_cast<int>(oids.size()), oids.data()));
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

// The name must have been prepared on this same connection. The parameter types were fixed then,
// so those held in params are not sent, and a value of another type would be misread or refused.
std::expected<Result, Failure> Conn::run(const std::string& name, const Params& params) {
  return check(PQexecPrepared(c_.get(), name.c_str(), params.size(), params.values(),
                              params.lengths(), params.formats(), 1));
}

// Sends all statements before reading any answer and returns one answer per statement, in the same
// order. With together, a single sync at the end makes them one transaction; otherwise a sync
// after each commits it separately. The names and parameters are held by pointer and must outlive
// the call.
std::vector<std::expected<Result, Failure>> Conn::pipeline(const std::vector<Queued>& statements,
                                                           bool together) {
  std::vector<std::expected<Result, Failure>> out;
  out.reserve(statements.size());
  PGconn* c = c_.get();
  // Starts over with one error per statement, so the result has the full length even when some
  // answers were already collected; commitBatch() indexes it by position.
  auto failAll = [&](const Failure& why) {
    out.clear();
    for (std::size_t i = 0; i < statements.size(); ++i) {
      out.emplace_back(std::unexpected(why));
    }
    return std::move(out);
  };
  if (PQenterPipelineMode(c) != 1) {
    return failAll(failure());
  }
  for (const auto& q : statements) {
    const Params& p = *q.params;
    if (PQsendQueryPrepared(c, q.name->c_str(), p.size(), p.values(), p.lengths(), p.formats(),
                            1) != 1 ||
        (!together && PQpipelineSync(c) != 1)) {
      // Some requests may already be on their way with answers nobody will read. Marking the
      // connection makes broken() true, and the pool closes it instead of handing it out again.
      confused_ = true;
      return failAll(failure());
    }
  }
  if (together && PQpipelineSync(c) != 1) {
    confused_ = true;
    return failAll(failure());
  }
  // Each statement's answer is one result and then null; each sync's is PIPELINE_SYNC.
  auto readSync = [&]() -> std::optional<Failure> {
    std::optional<Failure> error;
    while (PGresult* r = PQgetResult(c)) {
      Result held(r);
      auto status = PQresultStatus(r);
      if (status == PGRES_PIPELINE_SYNC) {
        return error;
      }
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !error) {
        // check() becomes the owner of the result, so held has to let go of it first or it would
        // be cleared twice.
        auto checked = check(held.r_.release());
        error = checked ? Failure::other("the transaction failed") : checked.error();
      }
    }
    // A null before the sync means the answers are no longer where this code expects them, so the
    // connection cannot be reused.
    confused_ = true;
    return failure();
  };
  std::optional<Failure> firstError;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    PGresult* r = PQgetResult(c);
    if (r == nullptr) {
      confused_ = true;
      return failAll(failure());
    }
    // After a failure the server skips everything up to the next sync. These statements never ran,
    // so their error names the first failure as the cause.
    if (PQresultStatus(r) == PGRES_PIPELINE_ABORTED) {
      PQclear(r);
      out.push_back(std::unexpected(
          prefixed("not run: ", firstError.value_or(Failure::other("the pipeline was aborted")))));
    } else {
      out.push_back(check(r));
      if (!out.back() && !firstError) {
        firstError = out.back().error();
      }
    }
    // libpq ends each statement's answer with a null. Without reading up to it, the next
    // PQgetResult would return this statement's remainder and shift all later answers.
    while (PGresult* extra = PQgetResult(c)) {
      PQclear(extra);
    }
    if (!together) {
      if (auto error = readSync(); error && out.back()) {
        out.back() = std::unexpected(*error);  // the commit itself failed
      }
    }
  }
  if (together) {
    if (auto error = readSync(); error && !firstError) {
      firstError = error;
    }
    if (firstError) {
      // One transaction: when any part failed, nothing of it holds.
      for (auto& r : out) {
        // Statements that succeeded before the failure were rolled back with it. If the second of
        // three is refused, it keeps its own error, the third was marked "not run" above, and the
        // first changes here from success to "not committed".
        if (r) {
          r = std::unexpected(prefixed("not committed: ", *firstError));
        }
      }
    }
  }
  // libpq refuses to leave pipeline mode while answers are outstanding, and in that mode the
  // ordinary calls such as PQexec would fail.
  if (PQexitPipelineMode(c) != 1) {
    confused_ = true;
  }
  return out;
}

// Covers a connection that is still open but out of step with its answers, as well as one that is
// gone. libpq learns of a loss only by using the socket, so false does not prove that the server
// is still there.
bool Conn::broken() const { return confused_ || !c_ || PQstatus(c_.get()) == CONNECTION_BAD; }

int Conn::socket() const { return PQsocket(c_.get()); }

// Reads whatever has arrived without waiting for more, and succeeds even if that is nothing. It
// has to come before nextNotification(), which only looks at input already read.
std::expected<void, Failure> Conn::consumeInput() {
  if (PQconsumeInput(c_.get()) == 0) {
    return std::unexpected(failure());
  }
  return {};
}

// Returns one notice per call and nullopt when none is left, so call it until then: several may
// arrive in one read.
std::optional<Notification> Conn::nextNotification() {
  PGnotify* n = PQnotifies(c_.get());
  if (n == nullptr) {
    return std::nullopt;
  }
  Notification out{n->relname, n->extra};
  // libpq hands the notice over to the caller. Its strings lie in the same allocation, so it is
  // freed only after out has been built from them.
  PQfreemem(n);
  return out;
}

}  // namespace store::pq
