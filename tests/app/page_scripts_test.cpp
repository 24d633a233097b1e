// The inline scripts the packer hashes for a page's policy: what a browser runs, as the browser reads it.
#include "page_scripts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(PageScripts, TheScriptsABrowserRunsWithTheTextItHashes) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {"plain", "<!doctype html><script>a()</script><SCRIPT>b()</SCRIPT>", {"a()", "b()"}},
      // The browser hashes the text after its newline normalisation.
      {"CRLF line endings",
       "<!doctype html>\r\n<html><head>\r\n<script>\r\nvar a = 1;\r\nb(a);\r\n</script>\r\n</head></html>\r\n",
       {"\nvar a = 1;\nb(a);\n"}},
      {"a lone CR", "<script>a()\rb()\r\n\rc()</script>", {"a()\nb()\n\nc()"}},
      // An attribute value is text, whatever it holds.
      {"<script> in an attribute value",
       "<p title='<script>'>x</p><script>y()</script><a href=\"#\" data-x=\"</script>\">z</a>",
       {"y()"}},
      {"in a comment or a textarea", "<!-- <script>c()</script> --><textarea><script>t()</script></textarea>", {}},
      {"external", "<script src=\"/a.js\"></script><script type=\"module\" src=/b.js>c()</script>", {}},
      {"the text as written",
       "<script type=\"module\">if (a < b && c) d(\"&amp;</p>\")</script>",
       {"if (a < b && c) d(\"&amp;</p>\")"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::inline_scripts(c.html), c.scripts);
  }
}

}  // namespace
