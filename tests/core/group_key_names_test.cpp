// Names of group key entries and which of them belong to a group.
#include "core/group_key_names.h"

#include <gtest/gtest.h>

namespace hushwren {
namespace {

// Key entry names are "group-key:" plus the base64url form of the storage ID. Epoch 0 uses the
// bare base name and other epochs append ":epoch:N". Pending entries add a "pending:" prefix. The
// rekey state name and the held tag use the raw storage ID instead.
TEST(GroupKeyNamesTest, EntryNames) {
    const std::string storageId = "https://chat.example|g1";  // b64: aHR0cHM6Ly9jaGF0LmV4YW1wbGV8ZzE
    const std::string base = "group-key:aHR0cHM6Ly9jaGF0LmV4YW1wbGV8ZzE";
    EXPECT_EQ(groupKeyBaseName(storageId), base);
    EXPECT_EQ(groupKeyEntryName(storageId, 0), base);
    EXPECT_EQ(groupKeyEntryName(storageId, 3), base + ":epoch:3");
    EXPECT_EQ(pendingGroupKeyEntryName(storageId, 0), "pending:" + base);
    EXPECT_EQ(pendingGroupKeyEntryName(storageId, 12), "pending:" + base + ":epoch:12");
    EXPECT_EQ(pendingRekeyStateName(storageId), "pending-rekey:https://chat.example|g1");
    EXPECT_EQ(heldGroupKeyTag(storageId, 5), "https://chat.example|g1:5");
}

// Membership needs the encoded ID to match exactly and then either end or go on only with
// ":epoch:". A longer ID that shares the prefix, another suffix, or the pending-rekey name does
// not belong.
TEST(GroupKeyNamesTest, EntriesOfOneGroupOnly) {
    const std::string storageId = "s|a";  // b64: c3xh
    const struct {
        const char* name;
        bool belongs;
    } cases[] = {
        {"group-key:c3xh", true},
        {"group-key:c3xh:epoch:7", true},
        {"pending:group-key:c3xh", true},
        {"pending:group-key:c3xh:epoch:1", true},
        {"group-key:c3xhYg", false},          // another group whose name starts the same
        {"group-key:c3xhYg:epoch:1", false},
        {"group-key:c3xh:other", false},
        {"pending:group-key:c3xhx", false},
        {"pending-rekey:s|a", false},
        {"group-key:c3x", false},
    };
    // The streamed name shows which case failed, since the loop has no SCOPED_TRACE.
    for (const auto& c : cases) EXPECT_EQ(isGroupKeyEntryOf(c.name, storageId), c.belongs) << c.name;
}

}  // namespace
}  // namespace hushwren
