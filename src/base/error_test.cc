#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vorrel {
namespace {

TEST(Error, CodeIsFoundAlongTheCauseChain) {
  Error e = Error::Wrap("c", Error::Wrap("b", Error::WrapKeepText(Error::Coded("Unimplemented", 12))));
  EXPECT_EQ(e.Code(), 12u);
  EXPECT_EQ(e.text(), "c: b: Unimplemented");
  EXPECT_EQ(Error("plain").Code(), 0u);
}

TEST(Error, CodeBeyondHundredLinksIsZero) {
  Error e = Error::Coded("deep", 7);
  for (int i = 0; i < 99; ++i) e = Error::WrapKeepText(e);
  EXPECT_EQ(e.Code(), 7u);  // the coded error is the 100th value
  e = Error::WrapKeepText(e);
  EXPECT_EQ(e.Code(), 0u);
}

TEST(Error, ClassingTwiceIsANoOp) {
  Error inner("varint too long");
  Error once = Error::Classed("protocol error", inner);
  EXPECT_EQ(once.text(), "protocol error: varint too long");
  Error twice = Error::Classed("protocol error", once);
  EXPECT_EQ(twice.text(), once.text());
  Error other = Error::Classed("manager closed", once);
  EXPECT_EQ(other.text(), "manager closed: protocol error: varint too long");
  EXPECT_TRUE(other.HasClass("protocol error"));
}

TEST(Error, ErrnoTextIsLowercase) {
  Error e = Error::FromErrno("open ca.crt", ENOENT);
  EXPECT_EQ(e.text(), "open ca.crt: no such file or directory");
  EXPECT_EQ(e.sys_errno(), ENOENT);
  EXPECT_EQ(Error::Wrap("x", e).sys_errno(), ENOENT);
}

TEST(Error, EofIsRecognisedThroughWrapping) {
  EXPECT_TRUE(Error::Eof().IsEof());
  EXPECT_TRUE(Error::Classed("manager closed", Error::Eof()).IsEof());
  EXPECT_FALSE(Error("EOF x").IsEof());
}

}  // namespace
}  // namespace vorrel
