/*
 * Checks how MTA-STS and TLS reporting records are picked out of a domain's TXT strings and
 * parsed. Each reader gets the whole list, passes over records of other kinds, and requires
 * exactly one of its own. Success is judged by the id or the report addresses, failure by a
 * fragment of the message and, for MTA-STS, also by the status kind, which tells a missing record
 * from a broken one.
 */
#include "mtasts/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mailgauge::mtasts {
namespace {

TEST(StsRecordTest, ReadsTheOneRecordAmongOthers) {
  struct Case {
    std::vector<std::string> records;
    const char* id;
  };
  // The version must match as a whole, so "v=STSv10" is a foreign record and does not count as a
  // second one. Blanks and tabs around semicolons are dropped, a final semicolon is optional, and
  // an unknown field such as ext-1.x is allowed. An id may have up to 32 characters; the next test
  // refuses 33.
  for (const Case& c : std::vector<Case>{
           {{"v=STSv1; id=20160831085700Z;"}, "20160831085700Z"},
           {{"v=STSv1;id=abc"}, "abc"},
           {{"v=STSv1 ;\tid=abc ; "}, "abc"},
           {{"spf1 -all", "v=STSv1; id=abc; ext-1.x=value", "v=STSv10; id=other"}, "abc"},
           {{"v=STSv1; id=" + std::string(32, '9')}, "99999999999999999999999999999999"},
       }) {
    // With several records the second one is traced, as it is the MTA-STS record in the mixed
    // case.
    SCOPED_TRACE(c.records.size() > 1 ? c.records[1] : c.records[0]);
    Result<StsRecord> record = ReadStsRecord(c.records);
    ASSERT_TRUE(record.ok()) << record.status().message();
    EXPECT_EQ(record->id, c.id);
  }
}

TEST(StsRecordTest, RefusesMissingAmbiguousAndMalformedRecords) {
  struct Case {
    std::vector<std::string> records;
    Status::Kind kind;
    const char* error;
  };
  const auto kInvalid = Status::Kind::kInvalidArgument;
  // A record that is not recognised gives kNotFound, as with the capital "V=", whereas one that is
  // recognised but malformed gives kInvalidArgument. "v=STSv1 id=a" is of the second sort: the
  // blank ends the version, and then a semicolon is expected. One semicolon may close the record,
  // but two in a row make an empty field.
  for (const Case& c : std::vector<Case>{
           {{}, Status::Kind::kNotFound, "no MTA-STS record"},
           {{"v=spf1 -all", "V=STSv1; id=a"}, Status::Kind::kNotFound, "no MTA-STS record"},
           {{"v=STSv1; id=a", "v=STSv1; id=b"}, kInvalid, "2 MTA-STS records"},
           {{"v=STSv1"}, kInvalid, "no id"},
           {{"v=STSv1; ext=1"}, kInvalid, "no id"},
           {{"v=STSv1; id="}, kInvalid, "bad id value"},
           {{"v=STSv1; id=a-b"}, kInvalid, "bad id value"},
           {{"v=STSv1; id=" + std::string(33, 'a')}, kInvalid, "bad id value"},
           {{"v=STSv1; id=a; id=b"}, kInvalid, "id given twice"},
           {{"v=STSv1;; id=a"}, kInvalid, "empty field"},
           {{"v=STSv1; id=a;;"}, kInvalid, "empty field"},
           {{"v=STSv1 id=a"}, kInvalid, "after the version"},
           {{"v=STSv1; id"}, kInvalid, "without '='"},
           {{"v=STSv1; _x=1; id=a"}, kInvalid, "bad field name"},
           {{"v=STSv1; x=a=b; id=a"}, kInvalid, "bad x value"},
       }) {
    // The check for an empty list is needed because calling back() on an empty vector is
    // undefined.
    SCOPED_TRACE(c.records.empty() ? "(none)" : c.records.back());
    Result<StsRecord> record = ReadStsRecord(c.records);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.status().kind(), c.kind);
    EXPECT_NE(record.status().message().find(c.error), std::string::npos) << record.status().message();
  }
}

TEST(TlsRptRecordTest, ReadsReportAddresses) {
  const std::vector<std::string> records = {"v=STSv1; id=a",
                                            "v=TLSRPTv1; rua=mailto:tls@example.com , HTTPS://r.example.com/v1?x=1;"};
  Result<TlsRptRecord> record = ReadTlsRptRecord(records);
  ASSERT_TRUE(record.ok()) << record.status().message();
  // Addresses are split at the comma and trimmed. The scheme is recognised in capitals but kept as
  // written, and the "=" inside the URL's query does not end the value.
  EXPECT_EQ(record->rua, (std::vector<std::string>{"mailto:tls@example.com", "HTTPS://r.example.com/v1?x=1"}));

  struct Case {
    std::vector<std::string> records;
    const char* error;
  };
  // One bad address spoils the list: the trailing comma leaves an empty second entry, and the
  // whole record is refused although the first is fine. Plain http is not accepted, nor is a
  // mailto with nothing after it.
  for (const Case& c : std::vector<Case>{
           {{"v=STSv1; id=a"}, "no TLS reporting record"},
           {{"v=TLSRPTv1;"}, "no rua"},
           {{"v=TLSRPTv1; rua="}, "bad rua value"},
           {{"v=TLSRPTv1; rua=http://r.example.com/"}, "bad rua value"},
           {{"v=TLSRPTv1; rua=mailto:a@example.com,"}, "bad rua value"},
           {{"v=TLSRPTv1; rua=mailto:"}, "bad rua value"},
           {{"v=TLSRPTv1; rua=mailto:a@example.com", "v=TLSRPTv1; rua=mailto:b@example.com"}, "2 TLS reporting records"},
       }) {
    // Every row here has at least one record, so back() needs no guard.
    SCOPED_TRACE(c.records.back());
    Result<TlsRptRecord> bad = ReadTlsRptRecord(c.records);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.status().message().find(c.error), std::string::npos) << bad.status().message();
  }
}

}  // namespace
}  // namespace mailgauge::mtasts
