// What the local engine is sent of a message's attachments: images as bare base64, text
// documents fenced into the text, and a PDF refused with a sentence.
#include "conversation/chat_local.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qir::chat_local::attachments_test {
namespace {

using ::testing::HasSubstr;

cloud_llm::ChatMessage with(std::vector<cloud_llm::Attachment> attachments) { return {"user", "See attached", std::move(attachments)}; }

TEST(ChatLocalAttachments, ImagesGoBareTextIsFencedAndAPdfIsRefused) {
    auto sent = local_messages({{"system", "You are QIR.", {}},
                                with({{"image", "image/png", "iVBORw0KGgo=", "a.png"},
                                      {"image", "image/jpeg", "data:image/jpeg;base64,/9j/4AAQ", "b.jpg"},
                                      {"document", "text/plain", "cXVhcnRlcmx5IG51bWJlcnM=", "notes.txt"}})});
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(sent->size(), 2u);
    EXPECT_TRUE((*sent)[0].images.empty());
    EXPECT_EQ((*sent)[1].images, (std::vector<std::string>{"iVBORw0KGgo=", "/9j/4AAQ"}));
    EXPECT_TRUE((*sent)[1].content.starts_with("See attached\n\n<<<UNTRUSTED_DATA source=\"attachment:notes.txt\">>>")) << (*sent)[1].content;
    EXPECT_THAT((*sent)[1].content, HasSubstr("quarterly numbers"));

    EXPECT_EQ(local_messages({with({{"document", "application/pdf", "JVBERi0xLjQ=", "report.pdf"}})}),
              fail("The attachment \"report.pdf\" is a PDF, which the local engine can't read. Attach its text instead, or send it with a cloud engine."));
    EXPECT_EQ(local_messages({with({{"image", "image/bmp", "Qk0=", "old.bmp"}})}),
              fail("The attachment \"old.bmp\" can't be sent to the model: only PNG, JPEG, GIF and WebP images are supported."));
}

}  // namespace
}  // namespace qir::chat_local::attachments_test
