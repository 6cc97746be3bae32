/*
 * Joins an API route to the server's base address and refuses anything that could lead outside
 * that base. The route is checked first, segment by segment, then the base, and only then are the
 * two resolved into one URL.
 */
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>

#include "core/text.hpp"
#include "quillon/transport.hpp"
#include "quillon/url_text.hpp"

namespace veltrin::quillon {

Result<std::string> endpoint(std::string_view base, std::string_view route) {
  if (route.starts_with("//")) return Fail("ожидается относительный путь к API");
  // A rooted path would replace the base's own path when resolved, so one leading slash is
  // dropped.
  if (route.starts_with("/")) route.remove_prefix(1);

  auto ref = boost::urls::parse_relative_ref(route);
  const auto badRoute = [] { return Fail("некорректный путь к API"); };
  if (!ref || ref->has_authority() || ref->has_fragment()) return badRoute();
  auto path = ref->encoded_path();
  if (path.empty() || path.starts_with("/") || path.find('\\') != std::string_view::npos) return badRoute();
  // Segments are judged as written, after percent-decoding.
  for (std::string_view rest = path;;) {
    auto slash = rest.find('/');
    std::string segment = boost::urls::pct_string_view(rest.substr(0, slash)).decode();
    // Decoding first catches "%2e%2e", which is ".." and would climb out of the base path.
    if (segment == "." || segment == ".." || segment.find('\\') != std::string::npos) return badRoute();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // The final slash makes resolution append: "/api/" with "system/sync" gives "/api/system/sync",
  // while "/api" would lose its last segment. The parsed view points into this string, which must
  // outlive it.
  std::string joined = std::string(trimmed) + "/";
  auto parsed = boost::urls::parse_uri(joined);
  const auto badBase = [] { return Fail("некорректный адрес API"); };
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) {
    return badBase();
  }
  std::string hostname = urlHostname(*parsed);
  if (hostname.empty()) return badBase();
  std::string scheme = text::ToLowerASCII(parsed->scheme());
  if (scheme != "https" && !(scheme == "http" && loopbackHost(hostname))) return badBase();

  boost::urls::url out;
  if (auto r = boost::urls::resolve(*parsed, *ref, out); !r) return badRoute();
  return std::string(out.buffer());
}

}  // namespace veltrin::quillon
