/*
 * Compares the whole toast XML with a literal, so a change to any attribute fails it too, and
 * checks that markup characters and both kinds of quote are escaped.
 */
#include "shell/windows/toast.h"

#include <gtest/gtest.h>

namespace qv::shell::win {
namespace {

TEST(Toast, OneLineOfXmlWithTheTextsEscaped) {
  EXPECT_EQ(ToastXml("Quest <done> & \"paid\"", "It's Customs"),
            "<toast activationType=\"protocol\" launch=\"quarryvane://open\" duration=\"short\"><visual>"
            "<binding template=\"ToastGeneric\"><text>Quest &lt;done&gt; &amp; &#34;paid&#34;</text>"
            "<text>It&#39;s Customs</text></binding></visual><audio silent=\"true\"/></toast>");
}

}  // namespace
}  // namespace qv::shell::win
