#include "quillon/multipart.hpp"

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/percent.hpp"
#include "web/media_type.hpp"

#include <algorithm>
#include <array>

namespace veltrin::quillon {

namespace {

const char* const errFormTooLarge = "размер формы ФГИС превышает допустимый предел";

bool isTSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool needsEncoding(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string newMultipartBoundary() { return random::Hex(30); }

std::string mediaTypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  auto sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return "";
  return std::string(web::TypeByExtension(name.substr(dot)));
}

bool validMediaType(std::string_view value) { return web::ParseMediaType(value).has_value(); }

std::string formatMediaType(std::string_view type, const std::map<std::string, std::string>& params) {
  std::string out(type);
  for (const auto& [attribute, value] : params) {
    out += "; ";
    out += attribute;
    if (needsEncoding(value)) {
      // Every token character but "*", "'" and "%" stays as it is.
      out += "*=utf-8''" + text::PercentEncode(value, {.alsoPlain = "!#$&+^`{|}"});
    } else if (isToken(value)) {
      out += "=" + value;
    } else {
      out += "=\"" + escapeQuotes(value) + '"';
    }
  }
  return out;
}

Result<multipartForm> multipartForm::build(std::string boundary, const std::map<std::string, std::string>& fields,
                                           const std::map<std::string, Upload>& files) {
  auto d = std::make_shared<data>();
  d->files = files;
  bool first = true;
  auto open = [&] {
    std::string s = first ? "--" + boundary + "\r\n" : "\r\n--" + boundary + "\r\n";
    first = false;
    return s;
  };
  std::string literal;
  for (const auto& [name, value] : fields) {
    literal += open();
    literal += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n";
    literal += value;
  }
  for (const auto& [field, upload] : d->files) {
    if (!upload.Reader || upload.Name.empty() || hasLineBreak(field) || hasLineBreak(upload.Name)) {
      return Fail("некорректное имя файла для отправки");
    }
    std::string type = upload.ContentType;
    if (!type.empty()) {
      if (hasLineBreak(type) || !validMediaType(type)) return Fail("некорректный формат файла для отправки");
    } else {
      type = mediaTypeByExtension(upload.Name);
      if (type.empty()) type = "application/octet-stream";
    }
    literal += open();
    literal +=
        "Content-Disposition: " + formatMediaType("form-data", {{"filename", upload.Name}, {"name", field}}) + "\r\n";
    literal += "Content-Type: " + type + "\r\n\r\n";
    d->pieces.push_back({std::move(literal), nullptr});
    literal.clear();
    d->pieces.push_back({"", &upload});
  }
  literal += first ? "--" + boundary + "--\r\n" : "\r\n--" + boundary + "--\r\n";
  d->pieces.push_back({std::move(literal), nullptr});

  multipartForm form;
  form.boundary_ = std::move(boundary);
  form.data_ = std::move(d);
  return form;
}

Result<int64_t> multipartForm::size() const {
  int64_t total = 0;
  for (const auto& p : data_->pieces) {
    if (p.file && p.file->Size <= 0) return 0;
  }
  for (const auto& p : data_->pieces) {
    int64_t n = p.file ? p.file->Size : static_cast<int64_t>(p.literal.size());
    if (__builtin_add_overflow(total, n, &total)) return Fail(errFormTooLarge);
  }
  return total;
}

Result<std::string> multipartForm::render() const {
  std::string out;
  auto read = reader();
  std::array<char, 65536> buf{};
  while (true) {
    auto n = read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

ByteReader multipartForm::reader() const {
  struct cursor {
    std::shared_ptr<const data> form;
    size_t piece = 0;
    size_t offset = 0;   // within a literal
    int64_t copied = 0;  // within a file
    bool failed = false;
  };
  auto c = std::make_shared<cursor>();
  c->form = data_;
  return [c](std::span<char> buf) -> Result<size_t> {
    if (c->failed) return Fail("тело формы ФГИС прервано");
    while (c->piece < c->form->pieces.size()) {
      const auto& p = c->form->pieces[c->piece];
      if (!p.file) {
        if (c->offset < p.literal.size()) {
          size_t n = std::min(buf.size(), p.literal.size() - c->offset);
          std::copy_n(p.literal.data() + c->offset, n, buf.data());
          c->offset += n;
          return n;
        }
      } else {
        const Upload& up = *p.file;
        std::span<char> want = buf;
        if (up.Size > 0) {
          int64_t left = up.Size - c->copied;
          if (left > 0) {
            if (static_cast<int64_t>(want.size()) > left) want = want.first(static_cast<size_t>(left));
            auto n = up.Reader(want);
            if (!n) {
              c->failed = true;
              return Fail(n.error());
            }
            if (*n == 0) {
              c->failed = true;
              return Fail("unexpected EOF");
            }
            c->copied += static_cast<int64_t>(*n);
            return *n;
          }
          // Declared size reached: the source must end here.
          char extra = 0;
          auto n = up.Reader(std::span<char>(&extra, 1));
          if (!n) {
            c->failed = true;
            return Fail(n.error());
          }
          if (*n > 0) {
            c->failed = true;
            return Fail("размер файла для ФГИС не совпадает с заявленным");
          }
        } else {
          auto n = up.Reader(want);
          if (!n) {
            c->failed = true;
            return Fail(n.error());
          }
          if (*n > 0) return *n;
        }
      }
      ++c->piece;
      c->offset = 0;
      c->copied = 0;
    }
    return size_t{0};
  };
}

}  // namespace veltrin::quillon
