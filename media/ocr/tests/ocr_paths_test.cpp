// The start-time checks: the image folder made private, the resource checks
// in their order, and the image path a recognition is given.
#include "common/os/files.h"
#include "media/ocr/ocr_runner.h"
#include "media/ocr/tests/support/ocr_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brackmoor::media {
namespace {

namespace fs = std::filesystem;
using common::os::testing::mode_of;
using common::os::testing::write_plain;
using testing::OcrFolders;

/// The two roots a case hands to locate_ocr_resources.
struct Roots {
  // Handed on exactly as the case built it, so it may be relative, missing, a file or a link. The
  // test resolves it with fs::canonical only once the call has succeeded.
  fs::path resources;
  fs::path images;
};

// One row of the table. The name also becomes part of the gtest name through testing::case_name,
// and gtest needs those to be unique within the suite.
struct LocateCase {
  std::string name;
  /// Changes the complete layout and answers the roots to check.
  std::function<Roots(const OcrFolders&)> arrange;
  /// The refusal, or empty when the resources are found.
  std::string error;
};

// Makes only the image folder, because the test has installed the program and the models before a
// case is arranged. Calling it when the folder exists changes nothing, so a case may damage the
// resources first and call it last.
Roots complete(const OcrFolders& folders) {
  fs::create_directories(folders.image_root());
  return {folders.resource_root(), folders.image_root()};
}

/// Replaces `path` with a symbolic link to `target`.
void relink(const fs::path& path, const fs::path& target) {
  // The old entry has to go first, as create_symlink fails on a name that exists. remove_all does
  // not follow a link: it would remove the link and leave its target.
  fs::remove_all(path);
  // The target need not exist, which is what the dangling link case relies on.
  fs::create_symlink(target, path);
}

// gtest finds this by argument-dependent lookup and prints the name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const LocateCase& c, std::ostream* out) { *out << c.name; }

// The texts pin the order of the checks: absolute paths, then both roots present, then both of
// them folders, then program, tessdata and model present, and last the kind and the resolved place
// of the resources. A case late in that order must leave the earlier checks satisfied, or it would
// get an earlier text.
std::vector<LocateCase> locate_cases() {
  return {
      {.name = "complete", .arrange = complete, .error = ""},
      {.name = "relative resource root",
       .arrange =
           [](const OcrFolders& f) {
             // complete() still makes the image folder, so the relative path is the one fault. The
             // answer is the same whether or not the working directory happens to hold a folder of
             // that name.
             return Roots{fs::path("ocr"), complete(f).images};
           },
       .error = "OCR roots must use absolute paths."},
      {.name = "relative image root",
       .arrange =
           [](const OcrFolders& f) {
             // The mirror of the case above: the resource root is good and only the image root is
             // relative.
             return Roots{complete(f).resources, fs::path("data/images")};
           },
       .error = "OCR roots must use absolute paths."},
      {.name = "missing resource root",
       .arrange =
           [](const OcrFolders& f) {
             // Nothing creates this folder, so the path is absolute but leads nowhere.
             return Roots{f.temp() / "elsewhere", complete(f).images};
           },
       .error = "Packaged OCR resources are unavailable."},
      {.name = "missing image root",
       .arrange =
           [](const OcrFolders& f) {
             // complete() is left out on purpose, as it would create the very folder that has to
             // be missing.
             return Roots{f.resource_root(), f.image_root()};
           },
       .error = "Normalized OCR image root is unavailable."},
      {.name = "resource root a file",
       .arrange =
           [](const OcrFolders& f) {
             // The path exists, so the answer is the text for incomplete roots and not the one for
             // an unavailable root.
             write_plain(f.temp() / "file", "x");
             return Roots{f.temp() / "file", complete(f).images};
           },
       .error = "Packaged OCR roots are incomplete."},
      {.name = "image root a file",
       .arrange =
           [](const OcrFolders& f) {
             // The file takes the name of the image folder, so complete(), which would make a
             // folder there, cannot be used.
             write_plain(f.image_root(), "x");
             return Roots{f.resource_root(), f.image_root()};
           },
       .error = "Packaged OCR roots are incomplete."},
      {.name = "missing program",
       .arrange =
           [](const OcrFolders& f) {
             // The language data stays in place, so this text can only come from the check of the
             // program.
             fs::remove(f.resource_root() / "bin" / "tesseract");
             return complete(f);
           },
       .error = "Packaged OCR executable is unavailable."},
      {.name = "program a dangling link",
       .arrange =
           [](const OcrFolders& f) {
             // The link itself exists but its target was never made. The answer is that of a
             // missing program, so the check has to follow the link.
             relink(f.resource_root() / "bin" / "tesseract", f.resource_root() / "bin" / "gone");
             return complete(f);
           },
       .error = "Packaged OCR executable is unavailable."},
      {.name = "missing tessdata",
       .arrange =
           [](const OcrFolders& f) {
             // The model goes with its folder, yet the text speaks of the language data: the
             // folder is looked for before the model in it.
             fs::remove_all(f.resource_root() / "tessdata");
             return complete(f);
           },
       .error = "Packaged OCR language data is unavailable."},
      {.name = "missing English model",
       .arrange =
           [](const OcrFolders& f) {
             // The tessdata folder stays, so the check gets one step further than in the case
             // before.
             fs::remove(f.resource_root() / "tessdata" / "eng.traineddata");
             return complete(f);
           },
       .error = "Packaged English OCR model is unavailable."},
      {.name = "tessdata a file",
       .arrange =
           [](const OcrFolders& f) {
             // A file named tessdata passes as present, and the lookup of eng.traineddata below it
             // is what fails. Hence the text of the missing model and not the one for incomplete
             // resources.
             fs::remove_all(f.resource_root() / "tessdata");
             write_plain(f.resource_root() / "tessdata", "x");
             return complete(f);
           },
       .error = "Packaged English OCR model is unavailable."},
      {.name = "program a folder",
       .arrange =
           [](const OcrFolders& f) {
             // Something of the right name exists, so the presence checks pass and the later
             // check, that the program is a regular file, refuses it.
             fs::remove(f.resource_root() / "bin" / "tesseract");
             fs::create_directory(f.resource_root() / "bin" / "tesseract");
             return complete(f);
           },
       .error = "Packaged English OCR resources are incomplete."},
      {.name = "English model a folder",
       .arrange =
           [](const OcrFolders& f) {
             // The same for the model: present by name, refused by kind.
             fs::remove(f.resource_root() / "tessdata" / "eng.traineddata");
             fs::create_directory(f.resource_root() / "tessdata" / "eng.traineddata");
             return complete(f);
           },
       .error = "Packaged English OCR resources are incomplete."},
      {.name = "program a link to a file outside",
       .arrange =
           [](const OcrFolders& f) {
             // The target exists and is a regular file, so the refusal can rest only on where the
             // link leads.
             write_plain(f.temp() / "tesseract", "#!/bin/sh\n");
             relink(f.resource_root() / "bin" / "tesseract", f.temp() / "tesseract");
             return complete(f);
           },
       .error = "Packaged English OCR resources are incomplete."},
      {.name = "program a link into a sibling folder sharing the root's name as a prefix",
       .arrange =
           [](const OcrFolders& f) {
             // With the root at <temp>/ocr, the resolved program is <temp>/ocr2/tesseract, which
             // begins with the same characters. Comparing the paths as plain strings would take it
             // as inside; they have to be compared component by component.
             fs::create_directories(f.temp() / "ocr2");
             write_plain(f.temp() / "ocr2" / "tesseract", "#!/bin/sh\n");
             relink(f.resource_root() / "bin" / "tesseract", f.temp() / "ocr2" / "tesseract");
             return complete(f);
           },
       .error = "Packaged English OCR resources are incomplete."},
      {.name = "tessdata a link to a folder outside",
       .arrange =
           [](const OcrFolders& f) {
             // The outside folder holds a model of the right name, so the presence checks pass
             // through the link and only the resolved place is wrong.
             fs::create_directories(f.temp() / "outside");
             write_plain(f.temp() / "outside" / "eng.traineddata", "x");
             relink(f.resource_root() / "tessdata", f.temp() / "outside");
             return complete(f);
           },
       .error = "Packaged English OCR resources are incomplete."},
      {.name = "English model a link to a file outside",
       .arrange =
           [](const OcrFolders& f) {
             // Here tessdata is a real folder in its place and the model alone leads out, so
             // resolving the folder is not enough: the model has to be resolved too.
             write_plain(f.temp() / "eng.traineddata", "x");
             relink(f.resource_root() / "tessdata" / "eng.traineddata", f.temp() / "eng.traineddata");
             return complete(f);
           },
       .error = "Packaged English OCR resources are incomplete."},
      {.name = "bin a link to a folder inside",
       .arrange =
           [](const OcrFolders& f) {
             // The link's target is relative and is resolved against the folder that holds the
             // link, not the working directory. The program comes out as programs/tesseract below
             // the root, which is still inside, so links as such are not refused.
             fs::rename(f.resource_root() / "bin", f.resource_root() / "programs");
             fs::create_directory_symlink("programs", f.resource_root() / "bin");
             return complete(f);
           },
       .error = ""},
      {.name = "resource root a link to a complete folder",
       .arrange =
           [](const OcrFolders& f) {
             // The root has to be resolved before the resources are compared with it. Against the
             // unresolved ocr-link path the canonical program would look as if it lay outside.
             fs::create_directory_symlink(f.resource_root(), f.temp() / "ocr-link");
             return Roots{f.temp() / "ocr-link", complete(f).images};
           },
       .error = ""},
  };
}

class LocateOcrResources : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocateOcrResources, ChecksInOrder) {
  OcrFolders folders;
  // Comes before arrange, because the cases remove, rename or replace what this puts in place.
  folders.install_script("exit 0");
  const Roots roots = GetParam().arrange(folders);
  const auto located = locate_ocr_resources(roots.resources, roots.images);
  if (!GetParam().error.empty()) {
    ASSERT_FALSE(located.has_value());
    // describe() puts the kind before the text, so this also checks that the refusals are of the
    // invalid kind and not of the storage kind.
    EXPECT_EQ(testing::describe(located.error()), "invalid: " + GetParam().error);
    return;
  }
  ASSERT_TRUE(located.has_value()) << located.error().text();
  // fs::canonical throws for a path that does not exist, so it may be called only after the
  // refused cases have returned.
  const fs::path resources = fs::canonical(roots.resources);
  // Resolved once more below the canonical root, since bin may itself be a link: in that case the
  // expected path ends in programs/tesseract.
  EXPECT_EQ(located->executable, fs::canonical(resources / "bin" / "tesseract"));
  // Compared without resolving the last component, which holds because no accepted case makes
  // tessdata a link.
  EXPECT_EQ(located->tessdata, resources / "tessdata");
  EXPECT_EQ(located->image_root, fs::canonical(folders.image_root()));
  EXPECT_TRUE(located->executable.is_absolute());
}

// The table is built when the tests are registered, but its lambdas run inside the test bodies,
// each on the folders of its own test.
INSTANTIATE_TEST_SUITE_P(Cases, LocateOcrResources, ::testing::ValuesIn(locate_cases()),
                         [](const auto& info) { return testing::case_name(info.param.name); });

class PrepareOcrPaths : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so what one test does to the folders is not seen by
  // the next.
  PrepareOcrPaths() { folders.install_script("exit 0"); }
  OcrFolders folders;
};

TEST_F(PrepareOcrPaths, MakesThePrivateImageFolderAndFindsTheResources) {
  // Takes the data folder and not the image folder, which the call derives and creates itself.
  const auto prepared = prepare_ocr_paths(folders.resource_root(), folders.data_root());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  EXPECT_EQ(prepared->image_root, fs::canonical(folders.image_root()));
  EXPECT_TRUE(common::os::is_real_directory(folders.image_root()));
  // Octal 0700: the owner may read, write and enter, the group and others may do nothing.
  EXPECT_EQ(mode_of(folders.image_root()), 0700u);
  EXPECT_EQ(prepared->executable, fs::canonical(folders.resource_root() / "bin" / "tesseract"));
}

TEST_F(PrepareOcrPaths, KeepsAnExistingImageFolderAsItIs) {
  fs::create_directories(folders.image_root());
  // The file is the witness: a call that emptied or replaced the folder would lose it.
  write_plain(folders.image_root() / "kept.png", "png");
  const auto prepared = prepare_ocr_paths(folders.resource_root(), folders.data_root());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  EXPECT_EQ(common::os::testing::read_plain(folders.image_root() / "kept.png"), "png");
}

TEST_F(PrepareOcrPaths, TakesARelativeDataFolderInItsCanonicalForm) {
  // From /a/b the folder /a/c becomes ../c. A relative image root is refused by
  // locate_ocr_resources, so the data folder has to be resolved before the roots are checked.
  const fs::path relative = fs::relative(folders.data_root(), fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  const auto prepared = prepare_ocr_paths(folders.resource_root(), relative);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  EXPECT_EQ(prepared->image_root, fs::canonical(folders.image_root()));
}

TEST_F(PrepareOcrPaths, RefusesAnImageFolderThatIsALinkOrAFile) {
  fs::create_directories(folders.temp() / "elsewhere");
  // The link leads to a real, existing folder, so being a link is the one ground for refusing it.
  fs::create_directory_symlink(folders.temp() / "elsewhere", folders.image_root());
  const auto linked = prepare_ocr_paths(folders.resource_root(), folders.data_root());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(testing::describe(linked.error()), "invalid: Image storage must use a real private directory.");

  // Removes the link and not the folder behind it, which frees the name for the file written next.
  fs::remove(folders.image_root());
  write_plain(folders.image_root(), "x");
  const auto file = prepare_ocr_paths(folders.resource_root(), folders.data_root());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(testing::describe(file.error()), "invalid: Image storage must use a real private directory.");
}

TEST_F(PrepareOcrPaths, AnswersTheSystemsTextWhenTheDataFolderFails) {
  // The data folder itself is never created by the call. The failure is of the storage kind with
  // the text of ENOENT, unlike the invalid kind of a bad image folder.
  const auto missing = prepare_ocr_paths(folders.resource_root(), folders.temp() / "no-data");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(testing::describe(missing.error()), "storage: " + common::os::describe_errno(ENOENT));

  write_plain(folders.temp() / "data-file", "x");
  // The path exists but is a file, so the system's error is ENOTDIR and not ENOENT.
  const auto file = prepare_ocr_paths(folders.resource_root(), folders.temp() / "data-file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(testing::describe(file.error()), "storage: " + common::os::describe_errno(ENOTDIR));
}

TEST_F(PrepareOcrPaths, MakesTheImageFolderEvenWhenTheResourcesAreRefused) {
  // The resource checks are certain to fail, so the folder found below proves that it is made
  // before they run.
  fs::remove(folders.resource_root() / "tessdata" / "eng.traineddata");
  const auto prepared = prepare_ocr_paths(folders.resource_root(), folders.data_root());
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(testing::describe(prepared.error()), "invalid: Packaged English OCR model is unavailable.");
  EXPECT_TRUE(common::os::is_real_directory(folders.image_root()));

  // The resource root is not resolved for the caller as the data folder is: a relative one is
  // refused.
  const auto relative = prepare_ocr_paths("ocr", folders.data_root());
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(testing::describe(relative.error()), "invalid: OCR roots must use absolute paths.");
}

// Either error or taken is filled in a case, never both; an empty error is what sends the test to
// compare taken.
struct ImageCase {
  std::string name;
  /// Lays out what the case needs and answers the path to check.
  std::function<fs::path(const OcrFolders&)> arrange;
  /// The refusal, or empty when the path is taken.
  std::string error;
  /// The canonical path answered when it is taken, below the image root.
  std::string taken;
};

// One text for files outside, folders and the root itself, so the answer does not tell these
// apart.
constexpr const char* kOutsideText = "OCR image must be inside the private normalized-image root.";

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

std::vector<ImageCase> image_cases() {
  // The files and folders named here are laid out by the test before arrange runs; the lambdas add
  // only the links.
  return {
      {.name = "a file inside",
       .arrange = [](const OcrFolders& f) { return f.image_root() / "a.png"; },
       .error = "",
       .taken = "a.png"},
      {.name = "a dot-dot that stays inside",
       .arrange = [](const OcrFolders& f) { return f.image_root() / "sub" / ".." / "a.png"; },
       .error = "",
       .taken = "a.png"},
      {.name = "a link to a file inside",
       .arrange =
           [](const OcrFolders& f) {
             // The target is relative to the image folder. The answer is the resolved a.png, not
             // alias.png, so the program later gets the real file.
             fs::create_symlink("a.png", f.image_root() / "alias.png");
             return f.image_root() / "alias.png";
           },
       .error = "",
       .taken = "a.png"},
      {.name = "relative",
       .arrange = [](const OcrFolders&) { return fs::path("data/images/a.png"); },
       .error = "OCR image path must be absolute.",
       .taken = ""},
      {.name = "missing",
       .arrange = [](const OcrFolders& f) { return f.image_root() / "gone.png"; },
       .error = "Normalized OCR image is unavailable.",
       .taken = ""},
      {.name = "a file outside",
       .arrange = [](const OcrFolders& f) { return f.temp() / "outside.png"; },
       .error = kOutsideText,
       .taken = ""},
      {.name = "a dot-dot that leaves",
       .arrange = [](const OcrFolders& f) { return f.image_root() / ".." / ".." / "outside.png"; },
       .error = kOutsideText,
       .taken = ""},
      {.name = "a link to a file outside",
       .arrange =
           [](const OcrFolders& f) {
             // The link's own path lies inside the root; only resolving it shows that it leads
             // out.
             fs::create_symlink(f.temp() / "outside.png", f.image_root() / "escape.png");
             return f.image_root() / "escape.png";
           },
       .error = kOutsideText,
       .taken = ""},
      {.name = "a sibling folder sharing the root's name as a prefix",
       .arrange = [](const OcrFolders& f) { return f.data_root() / "images2" / "a.png"; },
       .error = kOutsideText,
       .taken = ""},
      {.name = "a folder inside",
       .arrange = [](const OcrFolders& f) { return f.image_root() / "sub"; },
       .error = kOutsideText,
       .taken = ""},
      {.name = "the root itself",
       .arrange = [](const OcrFolders& f) { return f.image_root(); },
       .error = kOutsideText,
       .taken = ""},
  };
}

class CheckOcrImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(CheckOcrImage, TakesOnlyFilesInsideTheImageRoot) {
  OcrFolders folders;
  // The system resolves sub/.. through the real folder, so without sub the dot-dot case would be a
  // missing file.
  fs::create_directories(folders.image_root() / "sub");
  // A sibling whose path begins with the characters of the image root, which a plain string
  // comparison would take as inside.
  fs::create_directories(folders.data_root() / "images2");
  write_plain(folders.image_root() / "a.png", "png");
  // The outside files have to exist, or their cases would get the text of a missing image instead.
  write_plain(folders.data_root() / "images2" / "a.png", "png");
  write_plain(folders.temp() / "outside.png", "png");
  const fs::path image = GetParam().arrange(folders);
  // The expected root is resolved too, so that a temporary folder reached through a link does not
  // make inside paths look outside.
  const fs::path root = fs::canonical(folders.image_root());
  const auto checked = check_ocr_image(image, root);
  if (!GetParam().error.empty()) {
    ASSERT_FALSE(checked.has_value()) << *checked;
    EXPECT_EQ(testing::describe(checked.error()), "invalid: " + GetParam().error);
    return;
  }
  ASSERT_TRUE(checked.has_value()) << checked.error().text();
  // For a.png, sub/../a.png and alias.png alike this is the canonical root followed by a.png.
  EXPECT_EQ(*checked, root / GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckOcrImage, ::testing::ValuesIn(image_cases()),
                         [](const auto& info) { return testing::case_name(info.param.name); });

}  // namespace
}  // namespace brackmoor::media
