/*
 * Pins the exact prompt text written for image records and cloud attachments, above all what
 * stands in for members that are missing, empty or of the wrong type. Each test walks a table that
 * pairs a JSON input with its full expected text, so spaces and line breaks count as well.
 */
#include "app-core/context/prompt_texts.h"

#include "common/testing/json_text.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

using common::testing::parse;

// A missing or empty model, description or OCR text gets its fallback wording, while a missing or
// non-text id just leaves a gap. A missing or null confidence reads as unknown; any other value is
// written as JSON, so a text keeps its quotes. Notes that are not texts are skipped, yet [1,2]
// still produces the label with nothing after it, whereas an empty list produces no line.
TEST(PromptTexts, ImageRecordsReadEveryPartWithItsFallback) {
  struct Case {
    const char* name;
    const char* record;
    const char* text;
  };
  const Case cases[] = {
      {"a full record",
       R"({"id":"i1","name":"shot.png","source":"paste","sha256":"ab12","descriptionStatus":"complete",
           "descriptionModel":"vision-1","description":"A login form.","ocrStatus":"complete","ocrConfidence":0.87,
           "ocrText":"Sign in","notes":["downscaled",3,"cropped"]})",
       "[Image i1: shot.png; source: paste; sha256: ab12]\n"
       "Visual description (complete, vision-1):\nA login form.\n"
       "OCR (complete, English, confidence 0.87):\nSign in\nExtraction notes: downscaled; cropped"},
      {"no members at all", "{}",
       "[Image : ; source: ; sha256: ]\nVisual description (, not available):\n(not yet available)\n"
       "OCR (, English, confidence unknown):\n(no text detected)"},
      {"not even an object", "[1]",
       "[Image : ; source: ; sha256: ]\nVisual description (, not available):\n(not yet available)\n"
       "OCR (, English, confidence unknown):\n(no text detected)"},
      {"empty texts, a text confidence, no notes",
       R"({"id":7,"descriptionModel":"","description":"","ocrText":"","ocrConfidence":"high","notes":[]})",
       "[Image : ; source: ; sha256: ]\nVisual description (, not available):\n(not yet available)\n"
       "OCR (, English, confidence \"high\"):\n(no text detected)"},
      {"notes without texts", R"({"ocrConfidence":null,"notes":[1,2]})",
       "[Image : ; source: ; sha256: ]\nVisual description (, not available):\n(not yet available)\n"
       "OCR (, English, confidence unknown):\n(no text detected)\nExtraction notes: "},
      {"a whole confidence", R"({"ocrConfidence":1})",
       "[Image : ; source: ; sha256: ]\nVisual description (, not available):\n(not yet available)\n"
       "OCR (, English, confidence 1):\n(no text detected)"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the test output, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image_record_text(parse(c.record)), c.text);
  }
}

TEST(PromptTexts, CloudReferencesNameTheWayToTheFile) {
  // A workingPath that is a text, even an empty one, selects the editable wording; null or a
  // missing member selects the read-only one. A name that is not a text is written as nothing.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"a.txt","id":"f1","cloud":{},"workingPath":"/w/a.txt"})", "a.txt: f1; editable local path /w/a.txt"},
      {R"({"name":"a.txt","id":"f1","cloud":{},"workingPath":""})", "a.txt: f1; editable local path "},
      {R"({"name":"b.txt","id":"f2","cloud":{},"workingPath":null})", "b.txt: f2; temporary read-only reference"},
      {R"({"name":3,"cloud":{}})", ": ; temporary read-only reference"},
  };
  for (const auto& [attachment, line] : cases) EXPECT_EQ(cloud_reference_line(parse(attachment)), line) << attachment;
}

}  // namespace
}  // namespace brackmoor::core
