/*
 * Checks that a named presence can be found while at least one of its two holders lives, even
 * after the first has gone, and no longer once both are destroyed.
 */
#include "platform/SessionPresence.h"

#include <gtest/gtest.h>

#include <memory>

TEST(SessionPresence, ExistsWhileAnyHolderLives)
{
    const QString name = QStringLiteral("presence-test");
    EXPECT_FALSE(platform::SessionPresence::Exists(name));
    auto first = std::make_unique<platform::SessionPresence>(name);
    auto second = std::make_unique<platform::SessionPresence>(name);
    ASSERT_TRUE(first->Held());
    EXPECT_TRUE(platform::SessionPresence::Exists(name));
    first.reset();
    EXPECT_TRUE(platform::SessionPresence::Exists(name));
    second.reset();
    EXPECT_FALSE(platform::SessionPresence::Exists(name));
}
