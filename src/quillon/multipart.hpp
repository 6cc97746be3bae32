// The multipart/form-data body of FGIS forms, written by us so that its length
// can be declared before the first byte is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/session.hpp"

namespace veltrin::quillon {

// 60 hexadecimal digits from the secure random source.
std::string newMultipartBoundary();

// The media type of a file by the extension of its name, or "".
std::string mediaTypeByExtension(std::string_view name);
// Whether `value` parses as a media type with parameters.
bool validMediaType(std::string_view value);
// A media type with parameters in name order, values bare, quoted or in the
// RFC 2231 extended form as needed.
std::string formatMediaType(std::string_view type, const std::map<std::string, std::string>& params);

// The whole form as a list of pieces: literal bytes or the content of one
// file. Building it checks every part; nothing is read from the files.
class multipartForm {
 public:
  static Result<multipartForm> build(std::string boundary, const std::map<std::string, std::string>& fields,
                                     const std::map<std::string, Upload>& files);

  const std::string& boundary() const { return boundary_; }
  // The exact body length, or 0 when a file gives no size.
  Result<int64_t> size() const;
  // The whole body into memory (forms of fields only, or files read whole).
  Result<std::string> render() const;
  // A reader over the body that streams file contents as it goes. A file
  // that ends before its declared size, or goes on past it, fails the read.
  ByteReader reader() const;

  struct piece {
    std::string literal;
    const Upload* file = nullptr;  // points into data::files
  };
  struct data {
    std::map<std::string, Upload> files;
    std::vector<piece> pieces;
  };

 private:
  std::string boundary_;
  std::shared_ptr<const data> data_;
};

}  // namespace veltrin::quillon
