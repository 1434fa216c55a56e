/*
 * Checks the message parsers and text builders by comparing exact strings, with no window or page
 * running. The parser tests pair accepted messages with lists of ones that must be refused. The
 * last test fixes the reply and event texts and inspects the finished user script.
 */
#include "app/gtk_bridge.h"

#include <gtest/gtest.h>

namespace korvane::app::bridge {
namespace {

TEST(Bridge, TakesOnlyANamedCommandWithAnObjectOfArguments) {
  auto good = parse_command(R"({"cmd":"install","args":{"game":"starfall"}})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->name, "install");
  EXPECT_EQ(good->args, R"({"game":"starfall"})");
  // The members may come in either order.
  EXPECT_EQ(parse_command(R"({"args":{},"cmd":"queue"})")->args, "{}");

  // These cover input that is not JSON, JSON that is not an object, members that are missing, of
  // the wrong type or unknown, text after the object, and a message one byte over the limit.
  const std::string refused[] = {
      "", "42", "null", "[]", R"("install")", "{", R"({"cmd":"install"})", R"({"args":{}})",
      R"({"cmd":7,"args":{}})", R"({"cmd":null,"args":{}})", R"({"cmd":"install","args":[]})",
      R"({"cmd":"install","args":"{}"})", R"({"cmd":"install","args":null})",
      R"({"cmd":"install","args":{},"extra":1})", R"({"cmd":"install","args":{}} x)",
      std::string(message_limit + 1, ' '),
  };
  for (const auto& message : refused) {
    auto parsed = parse_command(message);
    // Only the first 60 characters are shown, so a failure does not print the 64 MiB message.
    EXPECT_FALSE(parsed) << message.substr(0, 60);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(Bridge, ShellMessagesNameAnOperationWithTextMembers) {
  auto pick = parse_shell_message(R"({"op":"pick_folder","title":"Library folder"})");
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->op, "pick_folder");
  EXPECT_EQ(pick->title, "Library folder");
  for (const char* message : {"{}", R"({"title":"x"})", R"({"op":1})", R"({"op":"x","y":"z"})", "x"}) {
    EXPECT_FALSE(parse_shell_message(message)) << message;
  }
}

TEST(Bridge, RepliesAndEventsAreDataForThePageNeverCode) {
  EXPECT_EQ(reply_text(CommandReply::answer("[1,2]")), R"({"ok":[1,2]})");
  EXPECT_EQ(reply_text(CommandReply::failure(R"({"code":"io","message":"m"})")),
            R"({"error":{"code":"io","message":"m"}})");
  EXPECT_EQ(reply_text(CommandReply::refusal("no \"such\" command")), R"({"refused":"no \"such\" command"})");
  // The payload travels as a string literal that the page parses.
  EXPECT_EQ(event_script("core", R"({"t":"\");alert(1);//"})"),
            R"(window.dispatchEvent(new CustomEvent("korvane-shell-event", {detail: {name: "core", payload: "{\"t\":\"\\\");alert(1);//\"}"}}));)");
  const std::string script = user_script("0.1.0");
  EXPECT_NE(script.find(R"(version() { return Promise.resolve("0.1.0"); })"), std::string::npos);
  // The template uses @ only around its marks, so none left means that all four were filled in.
  EXPECT_EQ(script.find('@'), std::string::npos);
}

}  // namespace
}  // namespace korvane::app::bridge
