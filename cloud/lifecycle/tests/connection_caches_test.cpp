/*
 * Checks what ConnectionCaches remembers of listings: which entries it keeps, which folders may
 * then be opened, and which files count as browsed. Each test records listings and then asks
 * `folder_openable` and `browsed_entry`, both keyed by connection and id. What is remembered
 * builds up over listings until `reset` clears it for all connections.
 */
#include "cloud/lifecycle/connection_caches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::cloud {
namespace {

// The revision can be chosen so that two entries with the same id can be told apart after a later
// listing.
CloudEntry caches_entry(std::string id, std::string name, bool folder = false, std::string revision = "r1") {
  CloudEntry entry;
  entry.id = std::move(id);
  entry.name = std::move(name);
  entry.folder = folder;
  entry.revision = std::move(revision);
  return entry;
}

std::vector<std::string> caches_ids(const std::vector<CloudEntry>& entries) {
  std::vector<std::string> ids;
  for (const CloudEntry& entry : entries) ids.push_back(entry.id);
  return ids;
}

TEST(ConnectionCaches, KeepsOnlyShowableEntriesInTheirOrder) {
  ConnectionCaches caches;
  // Entries are dropped one by one without failing the listing. An entry goes when its name is "."
  // or "..", holds a NUL or line feed, or passes the length limit, and also when its id holds a
  // carriage return or is too long. Exactly at the limits it stays, and "..." is an ordinary name.
  const std::vector<CloudEntry> kept =
      caches.record_listing("c1", "/",
                            {
                                caches_entry("/b", "b", true),
                                caches_entry("/dot", "."),
                                caches_entry("/dotdot", "..", true),
                                caches_entry("/nul", std::string("n\0l", 3)),
                                caches_entry("/lf", "l\nf"),
                                caches_entry("/cr\r", "cr"),
                                caches_entry("/long-name", std::string(kMostListedNameBytes + 1, 'n')),
                                caches_entry(std::string(kMostListedIdBytes + 1, 'i'), "long-id"),
                                caches_entry("/at-limits", std::string(kMostListedNameBytes, 'n')),
                                caches_entry(std::string(kMostListedIdBytes, 'i'), "a", true),
                                caches_entry("/...", "..."),
                            });
  EXPECT_EQ(caches_ids(kept),
            (std::vector<std::string>{"/b", "/at-limits", std::string(kMostListedIdBytes, 'i'), "/..."}));

  for (const char* refused : {"/dot", "/dotdot", "/nul", "/lf", "/cr\r", "/long-name"}) {
    EXPECT_FALSE(caches.browsed_entry("c1", refused)) << refused;
    // "/dotdot" is listed as a folder, so for it this shows that a dropped folder cannot be opened
    // either.
    EXPECT_FALSE(caches.folder_openable("c1", refused)) << refused;
  }
  EXPECT_FALSE(caches.browsed_entry("c1", std::string(kMostListedIdBytes + 1, 'i')));
  for (const CloudEntry& entry : kept) EXPECT_EQ(caches.browsed_entry("c1", entry.id), entry) << entry.id;
}

TEST(ConnectionCaches, OpensTheListedFolderAndItsFoldersOnTheSameConnectionOnly) {
  ConnectionCaches caches;
  caches.record_listing("ab", "/top", {caches_entry("c", "c", true), caches_entry("/file", "file")});

  // The folder that was listed becomes openable itself, along with the folders found in it; a file
  // is browsed but not openable.
  EXPECT_TRUE(caches.folder_openable("ab", "/top"));
  EXPECT_TRUE(caches.folder_openable("ab", "c"));
  EXPECT_FALSE(caches.folder_openable("ab", "/file"));
  EXPECT_TRUE(caches.browsed_entry("ab", "/file"));
  // The connection and the id are two parts, never one text.
  EXPECT_FALSE(caches.folder_openable("a", "bc"));
  // "ab" with "c" and "a" with "bc" join to the same text "abc", so a key made by joining them
  // would wrongly match here.
  EXPECT_FALSE(caches.browsed_entry("a", "bc"));
  EXPECT_FALSE(caches.folder_openable("abc", ""));
  EXPECT_FALSE(caches.folder_openable("other", "/top"));
  EXPECT_FALSE(caches.browsed_entry("other", "/file"));
}

TEST(ConnectionCaches, ALaterListingReplacesAnEntryAndKeepsTheRest) {
  ConnectionCaches caches;
  caches.record_listing("c1", "/", {caches_entry("/a", "a", false, "r1"), caches_entry("/sub", "sub", true)});
  caches.record_listing("c2", "/", {caches_entry("/a", "a", false, "other")});
  caches.record_listing("c1", "/sub", {caches_entry("/a", "A", false, "r2")});

  // The newest listing of "c1" wins even though it was of another folder, while the entry with the
  // same id under "c2" is untouched.
  EXPECT_EQ(caches.browsed_entry("c1", "/a"), caches_entry("/a", "A", false, "r2"));
  EXPECT_EQ(caches.browsed_entry("c2", "/a"), caches_entry("/a", "a", false, "other"));
  EXPECT_EQ(caches.browsed_entry("c1", "/sub"), caches_entry("/sub", "sub", true));
  // A folder once listed stays openable when a later listing no longer shows it.
  caches.record_listing("c1", "/", {});
  EXPECT_TRUE(caches.folder_openable("c1", "/sub"));

  // Forgets both connections, and the listed folder "/" as well as the entries found in it.
  caches.reset();
  EXPECT_FALSE(caches.browsed_entry("c1", "/a"));
  EXPECT_FALSE(caches.browsed_entry("c2", "/a"));
  EXPECT_FALSE(caches.folder_openable("c1", "/"));
  EXPECT_FALSE(caches.folder_openable("c1", "/sub"));
}

}  // namespace
}  // namespace brackmoor::cloud
