// A small RAII layer over libpq: connections, bound statements, results, notifications.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/failure.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace store::pq {

// Type identifiers of the parameters we bind (PostgreSQL's built-in OIDs).
enum class Type : unsigned { kBytes = 17, kInt64 = 20, kText = 25 };

// The values bound to one statement, each sent in binary form, never spliced into SQL.
class Params {
 public:
  Params& bytes(std::string_view v);  // BYTEA: any bytes
  Params& text(std::string_view v);   // TEXT: our own ASCII (digests, hashes)
  Params& int64(std::int64_t v);      // BIGINT
  Params& null(Type type);

  int size() const { return static_cast<int>(pointers_.size()); }
  const char* const* values() const { return pointers_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }
  const unsigned* types() const { return types_.data(); }

 private:
  void add(std::string value, Type type, bool isNull);
  std::deque<std::string> values_;  // a deque: adding never moves the bytes pointed to
  std::vector<const char*> pointers_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<unsigned> types_;
};

// A query's result, in binary form; freed on destruction.
class Result {
 public:
  int rows() const;
  bool isNull(int row, int col) const;
  std::string bytes(int row, int col) const;
  // An integer column (SMALLINT, INTEGER or BIGINT).
  std::int64_t integer(int row, int col) const;

 private:
  friend class Conn;
  struct Clear {
    void operator()(PGresult* r) const;
  };
  explicit Result(PGresult* r) : r_(r) {}
  std::unique_ptr<PGresult, Clear> r_;
};

// One notification received on a connection that LISTENs.
struct Notification {
  std::string channel;
  std::string payload;
};

// One connection to the server; closed on destruction.
class Conn {
 public:
  // Connects to `url` (a postgres:// or postgresql:// URL with libpq's query
  // parameters). Our defaults come first, so the URL's own parameters win.
  static std::expected<Conn, Failure> connect(const std::string& url,
                                              std::string_view applicationName);

  // Runs our own fixed SQL with no values (BEGIN, LISTEN, CREATE TABLE ...).
  std::expected<void, Failure> exec(const std::string& sql);
  // Runs a statement with bound values, unprepared (start-up and loading).
  std::expected<Result, Failure> query(const std::string& sql, const Params& params = {});
  // Prepares a named statement with the given parameter types.
  std::expected<void, Failure> prepare(const std::string& name, const std::string& sql,
                                       const std::vector<Type>& types);
  // Runs a prepared statement.
  std::expected<Result, Failure> run(const std::string& name, const Params& params);

  // One prepared statement of a pipeline.
  struct Queued {
    const std::string* name;
    const Params* params;
  };
  // Runs prepared statements pipelined: sent together and answered together, one round
  // trip. With `together` they form one transaction: either all commit or, when one
  // fails, none does and every one fails. Else each commits or fails alone. The
  // results in order.
  std::vector<std::expected<Result, Failure>> pipeline(const std::vector<Queued>& statements,
                                                       bool together);

  // True when the connection to the server is gone.
  bool broken() const;
  // The socket to wait on for notifications.
  int socket() const;
  // Reads what has arrived on the socket; a failure when the connection broke.
  std::expected<void, Failure> consumeInput();
  // The next notification already read, if any.
  std::optional<Notification> nextNotification();

 private:
  struct Finish {
    void operator()(PGconn* c) const;
  };
  Conn(PGconn* c, std::vector<std::string> secrets) : c_(c), secrets_(std::move(secrets)) {}
  std::expected<Result, Failure> check(PGresult* r);
  // libpq's last failure: a broken connection's, or another of no particular kind.
  Failure failure() const;

  std::unique_ptr<PGconn, Finish> c_;
  bool confused_ = false;  // a pipeline's answers were not all read: not to be used again
  std::vector<std::string> secrets_;  // the password as written and decoded, kept out of texts
};

// The passwords a URL carries (in its user information or a password= parameter),
// as written and percent-decoded, for keeping them out of messages.
std::vector<std::string> secretsOf(std::string_view url);

// `text` on one line, with every secret replaced by "***".
std::string scrubbed(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace store::pq
