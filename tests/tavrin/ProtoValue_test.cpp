#include "tavrin/ProtoValue.h"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

TEST(ProtoValue, TypeCodesAndConversions) {
    EXPECT_EQ(ProtoValue().type(), 0);
    EXPECT_EQ(ProtoValue(5).type(), 1);
    EXPECT_EQ(ProtoValue(2.5).type(), 2);
    EXPECT_EQ(ProtoValue("bytes").type(), 3);
    EXPECT_EQ(ProtoValue(L"wide").type(), 4);
    EXPECT_EQ(ProtoValue::MakeArray().type(), 5);
    EXPECT_EQ(ProtoValue::MakeObject().type(), 6);

    // Conversion to integer drops the fraction instead of rounding, so 2.9 gives 2. Text that is
    // not a number gives 0.
    EXPECT_EQ(ProtoValue(2.9).integer(), 2);
    EXPECT_EQ(ProtoValue(L"42").integer(), 42);
    EXPECT_EQ(static_cast<int>(ProtoValue(L"x")), 0);
    // The three bytes are the UTF-8 form of U+4E2D, so this pair checks the conversion in both
    // directions.
    EXPECT_EQ(ProtoValue("\xE4\xB8\xAD").string(), L"\u4E2D");
    EXPECT_EQ(ProtoValue(L"\u4E2D").bytes(), "\xE4\xB8\xAD");
    EXPECT_EQ(ProtoValue(7).string(), L"7");
}

TEST(ProtoValue, NonConstAccessCreatesConstAccessNever) {
    ProtoValue v;
    // Refers to the same value as v, but selects the const operator[], which returns a null value
    // for a missing key.
    const ProtoValue& cv = v;
    EXPECT_TRUE(cv[L"missing"].isNull());
    EXPECT_TRUE(v.isNull()) << "a const look-up must not turn the value into an object";
    EXPECT_EQ(cv[L"missing"].string(), L"");
    EXPECT_EQ(cv[L"missing"].integer(), 0);

    // One statement turns the null v into an object, creates member a, makes that an object too
    // and then sets code.
    v[L"a"][L"code"] = 28;
    EXPECT_TRUE(v.has_member(L"a"));
    EXPECT_EQ(v[L"a"][L"code"].integer(), 28);
    EXPECT_FALSE(cv.has_member(L"b"));
    EXPECT_TRUE(cv[L"a"][L"none"].isNull());
    EXPECT_EQ(v.size(), 1u);

    ProtoValue number(3);
    number[L"x"] = 1;  // a non-object becomes an object
    EXPECT_TRUE(number.isObject());
}

TEST(ProtoValue, MembersWalkInKeyOrderAndArraysAppendInOrder) {
    ProtoValue v;
    v[L"b"] = 2;
    v[L"a"] = 1;
    v[L"c"] = 3;
    std::wstring keys;
    for (const auto& [key, value] : v) keys += key;
    EXPECT_EQ(keys, L"abc");

    ProtoValue list;
    list.append(1);
    list.append(L"two");
    // The argument lies inside the array being extended, so its value must be taken before growth
    // can move the elements.
    list.append(list[0]);  // an element of the same array
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].string(), L"two");
    EXPECT_EQ(list[2].integer(), 1);
    const ProtoValue& clist = list;
    EXPECT_TRUE(clist[7].isNull());
    EXPECT_EQ(list.size(), 3u);
}

TEST(ProtoValue, IndexesNoArrayReachesReadNullAndAreRefusedForWriting) {
    ProtoValue list;
    list.append(1);
    list.append(L"two");
    const ProtoValue before = list;
    const ProtoValue object = ProtoValue::MakeObject();
    const auto refusedLeavingAsItWas = [](ProtoValue value, auto index) {
        const ProtoValue kept = value;
        EXPECT_THROW(value[index], std::out_of_range);
        EXPECT_EQ(value, kept);
    };
    for (int index : {-1, -2, INT_MIN}) {
        SCOPED_TRACE(index);
        const ProtoValue& clist = list;
        EXPECT_EQ(&clist[index], &ProtoValue::null);
        refusedLeavingAsItWas(list, index);
        refusedLeavingAsItWas(object, index);
    }
    for (size_t index : {SIZE_MAX, SIZE_MAX / 2}) {
        SCOPED_TRACE(index);
        const ProtoValue& clist = list;
        EXPECT_EQ(&clist[index], &ProtoValue::null);
        refusedLeavingAsItWas(list, index);
    }
    EXPECT_EQ(list, before);
}

TEST(ProtoValue, CopiesAreDeepAndEqualityIsStructural) {
    ProtoValue a;
    a[L"list"].append(L"x");
    a[L"n"] = 1;
    ProtoValue b = a;
    EXPECT_EQ(a, b);
    b[L"list"][0] = L"changed";
    EXPECT_EQ(a[L"list"][0].string(), L"x");
    EXPECT_NE(a, b);
    // The type is part of equality: an integer 1 and a double 1.0 differ although the numbers
    // match.
    EXPECT_NE(ProtoValue(1), ProtoValue(1.0));
    EXPECT_EQ(ProtoValue::null, ProtoValue());

    // The source is owned by the destination, so the old contents must not be destroyed before the
    // member has been taken out.
    a = a[L"list"];  // assigning a member of itself
    EXPECT_TRUE(a.isArray());
    EXPECT_EQ(a[0].string(), L"x");

    a.clear();
    EXPECT_TRUE(a.isNull());
}

TEST(ProtoValue, CopiesHandedToAnotherThreadAreIndependent) {
    ProtoValue source;
    for (int i = 0; i < 100; ++i) source[L"k" + std::to_wstring(i)].append(i);
    ProtoValue copy = source;
    // The lambda owns its copy, so the thread can read it while the loop below overwrites source.
    // The sum is 0 + 1 + ... + 99 = 4950.
    std::thread reader([copy] {
        int64_t sum = 0;
        for (const auto& [k, v] : copy) sum += v[0].integer();
        EXPECT_EQ(sum, 4950);
    });
    for (int i = 0; i < 100; ++i) source[L"k" + std::to_wstring(i)] = L"overwritten";
    reader.join();
}

TEST(ProtoValueCount, StartsAtZeroAndDeletesAtLastRelease) {
    CRefPtr<ProtoValueCount> ref(new ProtoValueCount(ProtoValue(L"request")));
    // The count is 1 because the CRefPtr added its own reference to an object that starts at 0.
    EXPECT_EQ(ref->RefCount(), 1);
    CRefPtr<ProtoValueCount> second = ref;
    EXPECT_EQ(ref->RefCount(), 2);
    second.reset();
    EXPECT_EQ(ref->value().string(), L"request");
}

namespace {

// A value nested depth levels deep, alternating arrays and objects, with a leaf at the bottom.
ProtoValue Nested(int depth, const ProtoValue& leaf) {
    ProtoValue root;
    ProtoValue* inner = &root;
    // Even steps create an array element and odd steps a member k, so depth 3 gives [{k: [leaf]}].
    // The pointer stays valid because the container it points into gets no second element.
    for (int i = 0; i < depth; ++i) inner = i % 2 ? &(*inner)[L"k"] : &(*inner)[0];
    *inner = leaf;
    return root;
}

}  // namespace

TEST(ProtoValue, DeepValuesCopyCompareAndDestroyWithoutRecursion) {
    // Deep enough that one call frame per level would be likely to exhaust an ordinary thread
    // stack.
    const int depth = 200000;
    ProtoValue deep = Nested(depth, ProtoValue(L"leaf"));
    ProtoValue copy(deep);
    EXPECT_TRUE(copy == deep);
    EXPECT_FALSE(copy != deep);
    EXPECT_FALSE(Nested(depth, ProtoValue(L"other")) == deep) << "the leaves differ";
    EXPECT_FALSE(Nested(depth - 1, ProtoValue(L"leaf")) == deep);

    ProtoValue assigned;
    assigned = copy;
    EXPECT_TRUE(assigned == deep);
    assigned = ProtoValue(1);  // the deep value it held is destroyed here
    copy.clear();
    EXPECT_TRUE(copy.isNull());
    {
        auto counted = CRefPtr<ProtoValueCount>(new ProtoValueCount(deep));
        EXPECT_TRUE(counted->value() == deep);
    }
}

TEST(ProtoValue, CopiesAndComparisonsOfWideValues) {
    ProtoValue wide = ProtoValue::MakeArray();
    for (int i = 0; i < 1000; ++i) {
        ProtoValue element;
        element[L"n"] = i;
        element[L"list"].append(L"x");
        wide.append(element);
    }
    ProtoValue copy = wide;
    EXPECT_EQ(copy, wide);
    EXPECT_EQ(copy[999][L"n"].integer(), 999);
    copy[500][L"list"][0] = L"y";
    EXPECT_NE(copy, wide);
    EXPECT_EQ(wide[500][L"list"][0], ProtoValue(L"x")) << "the copy is deep";

    // Both objects have one member with the value 1, so nothing but the key can tell them apart.
    ProtoValue a, b;
    a[L"x"] = 1;
    b[L"y"] = 1;
    EXPECT_NE(a, b) << "same values under other keys";
}
