/*
 * Tests when vel_handle frees what it holds: the deleter given here, freePart, appends each part's
 * letter to g_freed, so that string shows which parts were freed and in what order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/vel_handle.h"

namespace {

struct Part {
    char name;
};

std::string g_freed;

void freePart(Part* p) {
    g_freed += p->name;
}

using PartHandle = vel_handle<Part, freePart>;

}  // namespace

TEST(Handle, FreesWhatItHoldsExactlyOnce) {
    Part a{'a'}, b{'b'}, c{'c'};
    // The log is shared by both tests, so each starts by emptying it.
    g_freed.clear();
    {
        PartHandle h(&a);
        h.reset(&b);  // a goes now
        EXPECT_EQ(g_freed, "a");
        PartHandle moved(std::move(h));
        EXPECT_FALSE(h);
        EXPECT_EQ(moved.get(), &b);
        Part* kept = moved.release();  // not freed
        EXPECT_EQ(kept, &b);
        *moved.out() = &c;  // as a creating function writes it
    }
    // b was given up by release(), and the emptied h adds nothing.
    EXPECT_EQ(g_freed, "ac");
}

TEST(Handle, MembersGoInTheReverseOfTheirDeclaration) {
    struct Parts {
        PartHandle first;
        PartHandle second;
        PartHandle third;
    };
    Part a{'1'}, b{'2'}, c{'3'};
    g_freed.clear();
    {
        Parts parts;
        parts.first.reset(&a);
        parts.second.reset(&b);
        parts.third.reset(&c);
    }
    EXPECT_EQ(g_freed, "321");
}
