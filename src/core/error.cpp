#include "core/error.hpp"

#include <cstring>

#include "core/text.hpp"

namespace veltrin {

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

namespace errors {

const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");
const Error ErrPermission("permission denied");

Error New(std::string text) { return Error(std::move(text)); }

Error WithCause(std::string text, const Error& cause) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->causes.push_back(cause);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

Error Join(std::vector<Error> errs) {
  if (errs.size() == 1) return errs.front();
  auto n = std::make_shared<Error::Node>();
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) n->text += '\n';
    n->text += errs[i].Text();
  }
  n->causes = std::move(errs);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

Error Tagged(std::string text, std::vector<Error> also, std::vector<Error> causes) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->also = std::move(also);
  n->causes = std::move(causes);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const auto& a : err.node().also) {
    if (Is(a, target)) return true;
  }
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error FromErrno(int code, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string lower(msg);
  if (!lower.empty()) lower[0] = text::ToLowerASCII(lower[0]);
  text += lower;
  std::vector<Error> also;
  switch (code) {
    case ENOENT: also.push_back(ErrNotExist); break;
    case EEXIST:
    case ENOTEMPTY: also.push_back(ErrExist); break;
    case EACCES:
    case EPERM: also.push_back(ErrPermission); break;
    default: break;
  }
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->also = std::move(also);
  n->payload = SysError{code};
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

int ErrnoOf(const Error& err) {
  if (const auto* s = As<SysError>(err)) return s->code;
  return 0;
}

}  // namespace errors
}  // namespace veltrin
