// The data folder a start's sweep of deleted chats' records works on: a
// workspace that keeps the chat "kept" (one of its messages names the
// record kNamedByKept) and an archive of a deleted project that keeps
// "archived". Every other chat is gone.
#pragma once

#include "app-core/core/tests/support/core_test.h"
#include "common/json/json.h"

#include <filesystem>
#include <string>

namespace brackmoor::core::testing {

/// The reference of an image or text attachment the kept chat names.
inline constexpr const char* kNamedByKept = "0b3c9d2e-0000-4000-8000-0000000000aa";

class GoneChatsTest : public CoreTest {
 protected:
  std::shared_ptr<AppCore> open_kept() {
    write_workspace(
        common::json::parse(R"({"projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"}],)"
                            R"("chats":[{"id":"kept","projectId":"p1","title":"Kept","createdAt":"x",)"
                            R"("messages":[{"id":"m1","role":"user","content":"see","at":"x","attachments":[{"id":")" +
                            std::string(kNamedByKept) + R"("}]}]}]})")
            .value());
    std::filesystem::create_directories(data / "removed-projects");
    data.write("removed-projects/p9-1.json", R"({"project":{"id":"p9"},"chats":[{"id":"archived"}],"removedAt":"x"})");
    return open();
  }
};

}  // namespace brackmoor::core::testing
