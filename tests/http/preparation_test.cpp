#include <fstream>

#include "http/request_preparation.h"
#include "http_test_util.h"
#include "support/test_environment.h"

namespace plovendale {
namespace {

using test::text;

class RequestPreparation : public test::HTTPClientTest {};

const std::string kDelimiter = "------------kStHtTpReQuEsTbOuNdArY";

TEST_F(RequestPreparation, EscapingAndQueryParameters) {
    EXPECT_EQ(
        st_stringByAddingRFC3986PercentEscapesUsingEncoding("a b&c/\xC3\xA9", NSUTF8StringEncoding),
        "a%20b%26c%2F%C3%A9");
    EXPECT_EQ(st_stringByAddingRFC3986PercentEscapesUsingEncoding("Az09-._~!*'();:@&=+$,/?%#[]",
                                                                  NSASCIIStringEncoding),
              "Az09-._~%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");

    const STHTTPDictionary parameters{{"b", 2}, {"a", "x y"}};
    const STHTTPDictionary cased{{"b", 1}, {"B", 2}};  // upper-case keys sort first
    struct Case {
        const char* url;
        const STHTTPDictionary& parameters;
        bool encode;
        const char* expected;
    };
    for (const Case& c : std::vector<Case>{
             {"http://h/p", parameters, true, "http://h/p?a=x%20y&b=2"},
             {"http://h/p?q=1", parameters, true, "http://h/p?q=1&a=x%20y&b=2"},
             {"http://h/p", parameters, false, "http://h/p?a=x y&b=2"},
             // The query ends at the fragment; a "?" inside the fragment is not a query.
             {"http://h/#f", cased, true, "http://h/?B=2&b=1#f"},
             {"http://h/p?q=1#f?x=2", cased, true, "http://h/p?q=1&B=2&b=1#f?x=2"},
             {"http://h/p#", cased, true, "http://h/p?B=2&b=1#"},
         }) {
        EXPECT_EQ(st_stringByAppendingGETParameters(c.url, c.parameters, c.encode), c.expected)
            << c.url;
    }

    EXPECT_EQ(STHTTPRequest::appendURL("http://h/p", parameters, true), "http://h/p?a=x%20y&b=2");
    EXPECT_EQ(STHTTPRequest::appendURL("http://h/p", parameters, false),
              std::nullopt);  // a space: no URL
    EXPECT_EQ(STHTTPRequest::appendURL("http://h/p", std::nullopt, true), "http://h/p");

    auto request = STHTTPRequest::requestWithURLString("http://h/p#top");
    request->setGETDictionary(parameters);
    EXPECT_EQ(request->prepareURLRequest()->url, "http://h/p?a=x%20y&b=2#top");
    request->setEncodeGETDictionary(false);
    auto unparsable = request->prepareURLRequest();
    ASSERT_TRUE(unparsable);
    EXPECT_EQ(unparsable->url, "");  // the wire request is made without a URL
}

TEST_F(RequestPreparation, AnEmptyBodySourceMakesAPostOfAGetOnly) {
    auto empty = STHTTPRequest::requestWithURLString("http://h/");
    empty->setRawPOSTData(Bytes());
    EXPECT_EQ(empty->prepareURLRequest()->httpMethod, "POST");
    EXPECT_EQ(empty->HTTPMethod(), "POST");
    auto put = STHTTPRequest::requestWithURLString("http://h/");
    put->setHTTPMethod("PUT");
    put->setRawPOSTData(toBytes("x"));
    EXPECT_EQ(put->prepareURLRequest()->httpMethod, "PUT");
    auto lower = STHTTPRequest::requestWithURLString("http://h/");
    lower->setHTTPMethod("get");
    lower->addDataToUpload(toBytes("x"), "p");
    EXPECT_EQ(lower->prepareURLRequest()->httpMethod, "get");
}

TEST_F(RequestPreparation, FormBody) {
    auto request = STHTTPRequest::requestWithURLString("http://h/");
    request->setPOSTDictionary(STHTTPDictionary{});
    auto wire = request->prepareURLRequest();
    EXPECT_EQ(wire->httpMethod, "POST");
    EXPECT_EQ(wire->headerFields.get("Content-Type"),
              "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(wire->headerFields.get("Content-Length"), "0");
    EXPECT_EQ(text(wire->httpBody), "");
    EXPECT_EQ(request->requestHeaders().at("Content-Type"),
              "application/x-www-form-urlencoded; charset=utf-8");

    auto fields = STHTTPRequest::requestWithURLString("http://h/");
    fields->setPOSTDictionary(STHTTPDictionary{{"n", 5}, {"a b", "\xC3\xA9&"}});
    wire = fields->prepareURLRequest();
    EXPECT_EQ(text(wire->httpBody), "a%20b=%C3%A9%26&n=5");
    EXPECT_EQ(wire->headerFields.get("Content-Length"), "19");
    EXPECT_EQ(*fields->POSTDictionary(), (STHTTPDictionary{{"a%20b", "%C3%A9%26"}, {"n", "5"}}));

    // Without escaping, the text goes in the chosen encoding; what it cannot hold becomes "?".
    auto latin = STHTTPRequest::requestWithURLString("http://h/");
    latin->setEncodePOSTDictionary(false);
    latin->setPOSTDataEncoding(NSISOLatin1StringEncoding);
    latin->setPOSTDictionary(STHTTPDictionary{{"k", "\xC3\xA9\xE2\x82\xAC"}});
    wire = latin->prepareURLRequest();
    EXPECT_EQ(wire->headerFields.get("Content-Type"),
              "application/x-www-form-urlencoded");  // no charset unescaped
    EXPECT_EQ(text(wire->httpBody), "k=\xE9?");

    // An encoding the client does not know still sends the fields (as UTF-8) and no charset.
    auto unknown = STHTTPRequest::requestWithURLString("http://h/");
    unknown->setPOSTDataEncoding(999);
    unknown->setPOSTDictionary(STHTTPDictionary{{"k", "v"}});
    wire = unknown->prepareURLRequest();
    EXPECT_EQ(wire->headerFields.get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(text(wire->httpBody), "k=v");
    EXPECT_EQ(wire->headerFields.get("Content-Length"), "3");

    // Preparing again escapes the already escaped fields once more.
    fields->prepareURLRequest();
    EXPECT_EQ(fields->POSTDictionary()->count("a%2520b"), 1u);
}

TEST_F(RequestPreparation, RawBodyKeepsTheCallersContentType) {
    auto request = STHTTPRequest::requestWithURLString("http://h/api");
    request->setHTTPMethod("POST");
    request->setRawPOSTData(toBytes("{\"a\":1}"));
    request->setHeaderWithName("Content-Type", "application/json");
    auto wire = request->prepareURLRequest();
    EXPECT_EQ(text(wire->httpBody), "{\"a\":1}");
    EXPECT_EQ(wire->headerFields.get("Content-Length"), "7");
    EXPECT_EQ(wire->headerFields.get("Content-Type"), "application/json");
    EXPECT_EQ(wire->headerFields.size(), 2u);
    EXPECT_EQ(http::contentLengthText(4294967301ULL), "4294967301");  // beyond 32 bits, not wrapped
}

TEST_F(RequestPreparation, MultipartBodyByteForByte) {
    test::TempDir dir;
    { std::ofstream(dir.file("photo.jpg"), std::ios::binary) << "JPEG"; }

    // The worked layout: one data part and one form field, unescaped.
    auto request = STHTTPRequest::requestWithURLString("http://h/up");
    request->addDataToUpload(toBytes("hi"), "f", "text/plain", "a.txt");
    request->setPOSTDictionary(STHTTPDictionary{{"k", "v"}});
    request->setEncodePOSTDictionary(false);
    auto wire = request->prepareURLRequest();
    const std::string expected =
        "\r\n" + kDelimiter +
        "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nhi\r\n" +
        kDelimiter + "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n" + kDelimiter +
        "--\r\n";
    EXPECT_EQ(text(wire->httpBody), expected);
    EXPECT_EQ(wire->headerFields.get("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(wire->headerFields.get("Content-Type"),
              "multipart/form-data; boundary=----------kStHtTpReQuEsTbOuNdArY");
    EXPECT_EQ(wire->httpMethod, "POST");

    // Files first (unreadable ones left out), then data, then escaped fields; the caller's
    // Content-Type joins the multipart one.
    auto mixed = STHTTPRequest::requestWithURLString("http://h/up");
    mixed->addFileToUpload(dir.file("missing.bin"), "gone");
    mixed->addFileToUpload(dir.file("photo.jpg"), "photo");
    mixed->addDataToUpload(Bytes{0x00, 0xFF}, "raw");
    mixed->setPOSTDictionary(STHTTPDictionary{{"a b", "c&d"}});
    mixed->setHeaderWithName("Content-Type", "text/x-mine");
    wire = mixed->prepareURLRequest();
    const std::string mixedExpected =
        "\r\n" + kDelimiter +
        "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"photo.jpg\"\r\n" +
        "Content-Type: application/octet-stream\r\n\r\nJPEG\r\n" + kDelimiter +
        "\r\nContent-Disposition: form-data; name=\"raw\"; \r\nContent-Type: "
        "application/octet-stream\r\n\r\n" +
        std::string("\x00\xFF", 2) + "\r\n" + kDelimiter +
        "\r\nContent-Disposition: form-data; name=\"a%20b\"\r\n\r\nc%26d\r\n" + kDelimiter +
        "--\r\n";
    EXPECT_EQ(text(wire->httpBody), mixedExpected);
    EXPECT_EQ(wire->headerFields.get("Content-Length"), std::to_string(mixedExpected.size()));
    EXPECT_EQ(wire->headerFields.get("Content-Type"),
              "multipart/form-data; boundary=----------kStHtTpReQuEsTbOuNdArY,text/x-mine");
}

TEST_F(RequestPreparation, CallerHeadersAndBasicAuthorisation) {
    auto request = STHTTPRequest::requestWithURLString("http://auth.example/x");
    request->setHeaderWithName("X-One", "1");
    request->setHeaderWithName("x-one", "2");
    auto wire = request->prepareURLRequest();
    EXPECT_EQ(wire->headerFields.get("X-ONE"), "1,2");
    EXPECT_FALSE(wire->headerFields.get("Authorization"));

    request->setUsername("Aladdin", "open sesame");
    wire = request->prepareURLRequest();
    EXPECT_EQ(wire->headerFields.get("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(wire->url, "http://auth.example/x");  // not in the URL unless asked for

    // Any request to the host carries the credential.
    auto other = STHTTPRequest::requestWithURLString("https://auth.example:8443/y");
    EXPECT_EQ(other->prepareURLRequest()->headerFields.get("Authorization"),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    other->setAddCredentialsToURL(true);
    EXPECT_EQ(other->prepareURLRequest()->url, "https://Aladdin:open%20sesame@auth.example:8443/y");

    // Without a stored credential, credentials in the URL cannot be made.
    auto none = STHTTPRequest::requestWithURLString("http://nobody.example/");
    none->setAddCredentialsToURL(true);
    EXPECT_FALSE(none->prepareURLRequest());
}

TEST_F(RequestPreparation, CredentialsInTheURL) {
    const URLCredential credential{"u", "p@evil.example/#"};
    EXPECT_EQ(STHTTPRequest::urlByAddingCredentials(std::nullopt, "http://h/"), std::nullopt);
    // A password cannot move the credentials to another host.
    const auto url = STHTTPRequest::urlByAddingCredentials(credential, "http://h.example/p");
    EXPECT_EQ(url, "http://u:p%40evil.example%2F%23@h.example/p");
    auto request = STHTTPRequest::requestWithURL(url);
    ASSERT_NE(request, nullptr);
    request->setUsername("x", "y");
    EXPECT_EQ(STHTTPRequest::sharedCredentialsStorage().count("h.example"), 1u);
}

TEST_F(RequestPreparation, CookieHeaderFollowsThePolicy) {
    auto local = STHTTPRequest::requestWithURLString("http://cookies.example/");
    local->setCookieStoragePolicyForInstance(CookieStorageLocal);
    local->addCookieWithName("a", "1");
    local->addCookieWithName("a", "2");  // not merged: both are sent
    local->setHeaderWithName("Cookie", "c=3");
    auto wire = local->prepareURLRequest();
    EXPECT_EQ(wire->headerFields.get("Cookie"), "a=1; a=2,c=3");
    EXPECT_FALSE(wire->httpShouldHandleCookies);

    auto ephemeral = STHTTPRequest::requestWithURLString("http://cookies.example/");
    ephemeral->setCookieStoragePolicyForInstance(CookieStorageEphemeral);
    ephemeral->addCookieWithName("e", "9");
    wire = ephemeral->prepareURLRequest();
    EXPECT_EQ(wire->headerFields.get("Cookie"), "e=9");
    EXPECT_FALSE(wire->httpShouldHandleCookies);

    auto unknownPolicy = STHTTPRequest::requestWithURLString("http://cookies.example/");
    unknownPolicy->setCookieStoragePolicyForInstance(
        static_cast<STHTTPRequestCookieStoragePolicy>(7));
    wire = unknownPolicy->prepareURLRequest();
    EXPECT_FALSE(wire->headerFields.get("Cookie"));
    EXPECT_FALSE(wire->httpShouldHandleCookies);
}

}  // namespace
}  // namespace plovendale
