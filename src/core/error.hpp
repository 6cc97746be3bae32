// Errors as values.
//
// An Error is an immutable, cheaply copied node: a text, an optional typed
// payload, and the causes it wraps or joins. Sentinels are ordinary Errors
// declared once; identity is the node itself, so `Is(err, ErrBusy)` finds the
// sentinel through any number of wrappings and joins.
#pragma once

#include <any>
#include <cerrno>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin {

class Error {
 public:
  // A fresh error with its own identity (use for sentinels and leaf errors).
  explicit Error(std::string text);

  const std::string& Text() const;
  const char* what() const { return Text().c_str(); }

  // Direct causes: one for a wrapping, several for a join, none for a leaf.
  const std::vector<Error>& Causes() const;

  // Two errors are the same error when they share their node.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  struct Node;  // implementation detail, public for the factory functions
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const Node& node() const { return *node_; }

 private:
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::vector<Error> causes;
  // Errors this one also counts as (for example a system "no such file"
  // error also counts as errors::ErrNotExist).
  std::vector<Error> also;
  std::any payload;
  // The text people are shown in place of `text` (and of everything below
  // this node), when it differs: a system error's sentence without the
  // call's name or the program's own temporary names. Empty: `text`, with
  // each wrapped cause shown its own way.
  std::string shown;
  // What a person can usually do about this failure ("Освободите место на
  // диске…"); said once at the end of the shown text.
  std::string remedy;
};

inline const std::string& Error::Text() const { return node_->text; }
inline const std::vector<Error>& Error::Causes() const { return node_->causes; }

// A value or the Error that took its place. A class rather than an alias of
// std::expected so that [[nodiscard]] holds for every function returning one:
// a result nobody looked at is a compile-time warning. It adds nothing else;
// everything std::expected offers works on it unchanged.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;

  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Success or the Error of a step that yields no value.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

namespace errors {

// Text of the error; "" never happens because every Error has text.
inline const std::string& Text(const Error& e) { return e.Text(); }

// A leaf error.
Error New(std::string text);

// "prefix: cause" keeping the cause reachable.
Error Wrap(const Error& cause, std::string_view prefix);

// An error with a text of the caller's making that still wraps `cause`
// (for texts where the cause does not simply follow a "prefix: ").
Error WithCause(std::string text, const Error& cause);

// Several failures as one: the texts one per line, each still reachable.
// Returns the single error unchanged when only one is given.
Error Join(std::vector<Error> errs);

// An error that carries a typed value reachable through As<T>.
template <typename T>
Error WithPayload(std::string text, T value, std::vector<Error> causes = {}) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  n->payload = std::move(value);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

// An error that also counts as each of `also` for Is().
Error Tagged(std::string text, std::vector<Error> also, std::vector<Error> causes = {});

// True when `err` or anything it wraps or joins is `target`.
bool Is(const Error& err, const Error& target);

// The first payload of type T found in the tree (depth first), or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.node().payload)) return p;
  for (const auto& c : err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// The text shown to people: `err`'s text with every node that has a shown
// text (Node::shown) replaced by it, followed by the distinct remedies of
// the nodes shown, each once. It never depends on the process's locale.
std::string UserText(const Error& err);

// `err` shown to people as `shown` (as itself when `shown` is empty), with
// `remedy` when not empty; the text, identity and payloads of `err` stay
// reachable through it.
Error WithUserText(const Error& err, std::string shown, std::string remedy = {});
// `err` shown as it is, with `remedy` in place of every remedy its causes
// carry: for a failure whose usual remedy does not fit where it happened.
Error WithRemedy(const Error& err, std::string remedy);
// "prefix: cause" as Wrap makes it (text, identity and payloads the same),
// shown to people with `shownPrefix` in place of `prefix`: for a head whose
// words belong to the log rather than to the person reading.
Error WrapShown(const Error& cause, std::string_view prefix, std::string_view shownPrefix);

// A path as people are shown it: the part before the first of the program's
// own temporary or staging names (".write-*", ".veltrin-export-*",
// "veltrin-archive-*", ".quillon-*" …), i.e. the user's folder that holds
// it; "" when nothing of it is the user's. The program's lasting names (the
// key folder ".veltrin-keys", the archive's owner marker and lock) stay.
std::string ShownPath(std::string_view path);

// System errors.
struct SysError {
  int code = 0;      // errno value
  std::string op;    // the call ("open", "write", …), for the log only
  std::string path;  // the path it was given, as the program knows it
};
extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"

// "op path: <description of code>" in the manner of the operating system's
// own messages (the description in English whatever the locale), with
// SysError as payload and ErrNotExist / ErrExist / ErrPermission attached
// where the code means that. People are shown a Russian sentence of what
// failed, with the path as ShownPath gives it and the usual remedy (see
// UserText); never the call's name.
Error FromErrno(int code, std::string_view op, std::string_view path = {});
// The same for a call on two paths ("rename from to"); people are shown
// the destination's folder, else the source's.
Error FromErrno(int code, std::string_view op, std::string_view from, std::string_view to);
inline Error FromErrno(std::string_view op, std::string_view path = {}) { return FromErrno(errno, op, path); }

// The errno carried by a system error anywhere in the tree, or 0.
int ErrnoOf(const Error& err);

// `err` shown as a failure of the disk that holds `folder` when what it
// carries is one (full, over quota, read-only, failing, file too big) and
// its path lies in `folder` (a relative path counts as inside): the folder
// a person chose is where room must be made or another one chosen, not the
// file inside it that was being written. Otherwise `err` unchanged.
Error DiskFailureIn(const Error& err, std::string_view folder);

// Whether the path `err` carries lies in `folder` (a relative path counts as
// inside); false for an error that carries no path of the system.
bool FailedInside(const Error& err, std::string_view folder);

}  // namespace errors
}  // namespace veltrin
