// certmgr stand-in: "-list -store uMy" prints the personal store in blocks.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "tools/csp/csp.hpp"
#include "tools/csp/ossl.hpp"

namespace {

// "DD/MM/YYYY HH:MM:SS UTC"
std::string When(const ASN1_TIME* t) {
  // tm_mon counts from 0 and tm_year from 1900, so tm_mon 0 and tm_year 125 print as 01/2025.
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02} UTC", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Name(X509_NAME* name) {
  veltrin::csp::ossl::Bio bio(BIO_new(BIO_s_mem()));
  // XN_FLAG_DN_REV prints the parts in reverse of their stored order: a subject stored as O then
  // CN comes out with CN first. Escaping control characters keeps a name with a line break on its
  // one line.
  X509_NAME_print_ex(bio.get(), name, 0,
                     XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL);
  return veltrin::csp::ossl::BioText(bio.get());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrin::csp;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string home = Home();
  Forced forced = Begin(home, "certmgr", args);
  // The 0 is a placeholder, as Finish puts forced.code in its place. The store is not read and the
  // arguments are not checked.
  if (forced.hasCode) return Finish(0, forced);
  if (args != std::vector<std::string>{"-list", "-store", "uMy"}) {
    std::fputs("certmgr: unsupported arguments\n", stdout);
    return Finish(code::kBadArguments, Forced{});
  }
  std::vector<std::filesystem::path> pems;
  // With an error code the iterator does not throw on a missing uMy folder. The loop then runs
  // zero times and the result is kStoreEmpty.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home + "/uMy", ec)) {
    if (e.path().extension() == ".pem") pems.push_back(e.path());
  }
  // Directory order is unspecified; sorting keeps the block numbers the same from run to run.
  std::sort(pems.begin(), pems.end());
  std::fputs("Certmgr stand-in\n=============================================================================\n",
             stdout);
  int n = 0;
  for (const auto& path : pems) {
    auto cert = ossl::ReadCert(path.string());
    // A skipped certificate takes no number, because n grows only when a block is printed.
    if (!cert) continue;
    X509* x = cert->get();
    std::string thumb = ossl::Thumbprint(x);
    for (auto& ch : thumb) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Only the presence of a .key file with the same stem counts; its content is not read.
    bool key = std::filesystem::exists(path.parent_path() / (path.stem().string() + ".key"));
    std::fputs(fmt::format("{}-------\n"
                           "Issuer              : {}\n"
                           "Subject             : {}\n"
                           "SHA1 Thumbprint     : {}\n"
                           "Not valid before    : {}\n"
                           "Not valid after     : {}\n"
                           "PrivateKey Link     : {}\n",
                           ++n, Name(X509_get_issuer_name(x)), Name(X509_get_subject_name(x)), thumb,
                           When(X509_get0_notBefore(x)), When(X509_get0_notAfter(x)), key ? "Yes" : "No")
                   .c_str(),
               stdout);
  }
  std::fputs("=============================================================================\n", stdout);
  return Finish(n == 0 ? code::kStoreEmpty : code::kOK, forced);
}
