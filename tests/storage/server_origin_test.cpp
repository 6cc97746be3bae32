/*
 * Drives lenientServerOrigin through a table that pairs what a person may type as the server
 * address with the https origin expected from it, or with a refusal. Accepted input loses its
 * path, query and fragment, is lower-cased and comes back as https even when typed as http. Blank
 * input gives an empty origin, not an error.
 */
#include "storage/server_origin.hpp"

#include <gtest/gtest.h>

namespace veltrin::storage {
namespace {

// One text serves all refusals, so the table shows that an input was refused but not which rule
// refused it.
const char* const kRefused = "укажите домен или HTTP-адрес Veltrin без логина и пароля";

TEST(ServerOrigin, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"  \t ", ""},
      {"Example.COM/p?q", "https://example.com"},
      {"http://Lab.Example.com:8443/api/x?y=1#z", "https://lab.example.com:8443"},
      {"HTTPS://lab.example.com", "https://lab.example.com"},
      {"//lab.example.com/p", "https://lab.example.com"},
      {"lab", "https://lab.maker.test"},
      {"LAB:9000", "https://lab.maker.test:9000"},
      {"localhost:8080", "https://localhost:8080"},
      {"localhost", "https://localhost"},
      {"lab.example.com.", "https://lab.example.com"},
      {"127.0.0.1", "https://127.0.0.1"},
      {"127.0.0.1:443", "https://127.0.0.1:443"},
      {"::1", "https://[::1]"},
      {"[::1]", "https://[::1]"},
      {"[::1]:8080", "https://[::1]:8080"},
      {"fe80::1", "https://[fe80::1]"},
      {"a-b.example.com", "https://a-b.example.com"},
      {"lab.example.com:1", "https://lab.example.com:1"},
      {"lab.example.com:65535", "https://lab.example.com:65535"},
      {"user@lab.example.com", nullptr},
      {"https://user:pw@lab.example.com", nullptr},
      {"ftp://lab.example.com", nullptr},
      {"lab.example.com:0", nullptr},
      {"lab.example.com:65536", nullptr},
      {"lab.example.com:", nullptr},
      {"lab.example.com:x", nullptr},
      {"-lab.example.com", nullptr},
      {"lab-.example.com", nullptr},
      {"lab..example.com", nullptr},
      {"lab_1.example.com", nullptr},
      {"лаб.example.com", nullptr},
      {"lab%2e.example.com", nullptr},
      {"lab example.com", nullptr},
      {"https://", nullptr},
  };
  for (const auto& c : cases) {
    // The suffix goes only to a single label other than localhost: "LAB:9000" becomes
    // lab.maker.test with its port kept, while dotted names and IP addresses go without it.
    auto got = lenientServerOrigin(c.in, ".maker.test");
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // The message may read *got because gtest evaluates it only when the assertion fails, that
      // is, when there is a value.
      ASSERT_FALSE(got) << c.in << " -> " << *got;
      EXPECT_EQ(got.error().Text(), kRefused) << c.in;
    }
  }
  // A label of 63 bytes passes, 64 does not.
  EXPECT_TRUE(lenientServerOrigin(std::string(63, 'a') + ".example.com", ".maker.test"));
  EXPECT_FALSE(lenientServerOrigin(std::string(64, 'a') + ".example.com", ".maker.test"));
}

}  // namespace
}  // namespace veltrin::storage
