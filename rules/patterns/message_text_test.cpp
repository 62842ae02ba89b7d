#include "rules/patterns/message_text.h"

#include "mime/message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qd::rules {
namespace {

// Conditions anchored on the same field names read the same fields; a
// later set of names, or none, reads its own, and the first set again
// reads what it read before, whatever came between.
TEST(MessageText, HeaderReadsByNames)
{
    const std::string text = "From: a@example.com\r\nSubject: one\r\nTo: b@example.org\r\n"
                             "Subject: two\r\nX-Enc: =?UTF-8?B?w6k=?=\r\n\r\nbody\r\n";
    auto message = mime::parse(text.data(), text.size());
    const std::string_view subject_name[] = {"subject"};
    const std::string_view to_and_from[] = {"to", "from"};
    const std::string_view from_and_to[] = {"from", "to"};
    const field_names_t subject(std::begin(subject_name), std::end(subject_name));
    const field_names_t to_from(std::begin(to_and_from), std::end(to_and_from));
    const field_names_t from_to(std::begin(from_and_to), std::end(from_and_to));
    struct step_t {
        const field_names_t* names;
        std::vector<std::size_t> reads; // X-Enc, encoded, is read by every one
        std::size_t subjects_made;
    };
    const step_t steps[] = {
        {&subject, {1, 3, 4}, 3},      {&subject, {1, 3, 4}, 3}, {&to_from, {0, 2, 4}, 5},
        {&from_to, {0, 2, 4}, 5},      {&subject, {1, 3, 4}, 5}, {nullptr, {0, 1, 2, 3, 4}, 5},
        {nullptr, {0, 1, 2, 3, 4}, 5},
    };
    message_text_t cache;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const step_t& step = steps[i];
        EXPECT_EQ(cache.header_fields_read(*message, step.names), step.reads) << "step " << i;
        EXPECT_EQ(cache.header_subjects_made(), step.subjects_made) << "step " << i;
        EXPECT_EQ(cache.header_bytes_to_make(*message, step.names), 0u) << "step " << i;
        for (const std::size_t read : step.reads)
            EXPECT_TRUE(cache.header_field(read).subject) << "step " << i << ", field " << read;
    }
    EXPECT_EQ(*cache.header_field(3).subject, "subject: two");
    EXPECT_EQ(*cache.header_field(4).subject, "x-enc: \xc3\xa9");
}

// The walk that first counts what is left to make makes the short
// subjects the names read on the way; a long one is left, and counted, for
// the read that follows (which the caller may run off the loop).
TEST(MessageText, HeaderBytesToMakeLeavesTheLongFields)
{
    const std::string long_value(5000, 'x');
    const std::string text = "Subject: one\r\nX-Long: " + long_value + "\r\nTo: b@example.org\r\n\r\nbody\r\n";
    auto message = mime::parse(text.data(), text.size());
    const std::string_view subject_name[] = {"subject"};
    const field_names_t subject(std::begin(subject_name), std::end(subject_name));

    message_text_t every;
    EXPECT_EQ(every.header_bytes_to_make(*message, nullptr), 5000u);
    EXPECT_EQ(every.header_subjects_made(), 2u);
    EXPECT_FALSE(every.header_field(1).subject);
    EXPECT_EQ(every.header_fields_read(*message, nullptr), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(every.header_subjects_made(), 3u);
    EXPECT_EQ(*every.header_field(1).subject, "x-long: " + long_value);
    EXPECT_EQ(every.header_bytes_to_make(*message, nullptr), 0u);

    message_text_t named;
    EXPECT_EQ(named.header_bytes_to_make(*message, &subject), 0u);
    EXPECT_EQ(named.header_subjects_made(), 1u);
    EXPECT_EQ(named.header_bytes_to_make(*message, nullptr), 5000u + 13u);
    EXPECT_EQ(named.header_fields_read(*message, &subject), (std::vector<std::size_t>{0}));
    EXPECT_EQ(named.header_subjects_made(), 1u);
}

} // namespace
} // namespace qd::rules
