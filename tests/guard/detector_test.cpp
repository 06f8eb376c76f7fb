// The detectors over a fixture table: each true secret found (and only its value
// replaced), each look-alike left alone, in the JSON a chat request carries.

#include "guard/redact.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/json_strings.hpp"
#include "secret_samples.hpp"
#include "support/case_name.hpp"

namespace quellmir::guard {
namespace {

using namespace samples;

const Detector& detector() {
  static const Detector d = [] {
    auto made = Detector::create({{"acme-internal", R"(\b(acme_[0-9a-f]{24})\b)"}},
                                 {"Sh4red-Demo-Passw0rd"});
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }();
  return d;
}

std::string chat_body(std::string_view content) {
  return R"({"model":"gpt-4o","messages":[{"role":"system","content":"You help."},)"
         R"({"role":"user","content":")" +
         encode_json_string(content) + R"("}]})";
}

PlaceholderOf numbered() {
  return [n = 0](std::string_view) mutable { return "QMSECRET_AAAAAAAAAA" + std::string(1, 'A' + n++ % 26) + "A"; };
}

struct SecretCase {
  const char* name;
  std::string before;  // text around the secret
  std::string secret;
  std::string after;
  const char* rule;
};

std::vector<SecretCase> secret_cases() {
  const std::string pem_rsa = "-----BEGIN RSA PRIVATE KEY-----\n" + pem_body(1) + "-----END RSA PRIVATE KEY-----";
  const std::string pem_ssh =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n" + pem_body(2) + "-----END OPENSSH PRIVATE KEY-----";
  const std::string pgp = "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n" + pem_body(3) +
                          "=" + chars(kBase64, 4, 4) + "\n-----END PGP PRIVATE KEY BLOCK-----";
  return {
      {"RsaPemKey", "why does this fail?\n", pem_rsa, "\nthanks", "private-key"},
      {"OpenSshKey", "id_ed25519:\n", pem_ssh, "\n", "private-key"},
      {"PgpKeyBlock", "", pgp, "", "private-key"},
      {"PemKeyWithoutEnd", "cat key.pem\n", "-----BEGIN PRIVATE KEY-----\n" + pem_body(5), "", "private-key"},
      {"AwsAccessKeyId", "aws_access_key_id = ", "AKIA" + chars(kUpperBase32, 16, 6), "\n", "aws-access-key-id"},
      {"AwsTempKeyIdInJson", R"({"AccessKeyId": ")", "ASIA" + chars(kUpperBase32, 16, 7), R"("})", "aws-access-key-id"},
      {"AwsSecretBesideId", "[default]\naws_secret_access_key = ", chars(kBase64, 40, 8), "\nregion = eu-west-1",
       "aws-secret-access-key"},
      {"AwsSecretInEnv", "AWS_SECRET_ACCESS_KEY=", chars(kAlnum, 40, 9), "", "aws-secret-access-key"},
      {"GithubClassic", "git clone https://github.com/o/r # token ", "ghp_" + chars(kAlnum, 36, 10), "", "github-token"},
      {"GithubFineGrained", "GH_TOKEN=", "github_pat_" + chars(kAlnum, 22, 11) + "_" + chars(kAlnum, 59, 12), "",
       "github-token"},
      {"GitlabPat", "curl --header \"PRIVATE-TOKEN: ", "glpat-" + chars(kUrlSafe, 20, 13), "\" https://gitlab.local",
       "gitlab-token"},
      {"GitlabDeployToken", "deploy: ", "gldt-" + chars(kUrlSafe, 24, 14), "", "gitlab-token"},
      {"SlackBotToken", "SLACK_BOT_TOKEN=", "xoxb-" + chars("0123456789", 12, 15) + "-" + chars(kAlnum, 24, 16), "",
       "slack-token"},
      {"SlackUserToken", "token: ", "xoxp-" + chars("0123456789", 11, 17) + "-" + chars(kAlnum, 20, 18), "", "slack-token"},
      {"SlackWebhook", "post to ",
       "https://hooks.slack.com/services/T" + chars("ABCDEFGHIJ0123456789", 8, 19) + "/B" +
           chars("ABCDEFGHIJ0123456789", 8, 20) + "/" + chars(kAlnum, 24, 21),
       " on failure", "slack-webhook"},
      {"SlackWorkflowWebhook", "", "https://hooks.slack.com/workflows/" + chars(kAlnum, 30, 22), "", "slack-webhook"},
      {"StripeLiveSecret", "stripe.api_key = \"", "sk_live_" + chars(kAlnum, 24, 23), "\"", "stripe-live-key"},
      {"StripeRestricted", "", "rk_live_" + chars(kAlnum, 32, 24), "", "stripe-live-key"},
      {"GoogleApiKey", "maps?key=", "AIza" + chars(kUrlSafe, 35, 25), "&q=x", "google-api-key"},
      {"GoogleApiKeyInYaml", "api: ", "AIza" + chars(kUrlSafe, 35, 26), "", "google-api-key"},
      {"GoogleOauthSecret", R"({"installed":{"client_secret":")", "GOCSPX-" + chars(kUrlSafe, 28, 27), R"("}})",
       "google-oauth-client-secret"},
      {"GoogleOauthSecretPlain", "secret is ", "GOCSPX-" + chars(kUrlSafe, 28, 28), "", "google-oauth-client-secret"},
      {"OpenAiProjectKey", "OPENAI_API_KEY=", "sk-proj-" + chars(kUrlSafe, 48, 29), "", "openai-key"},
      {"OpenAiLegacyKey", "openai.api_key = '", "sk-" + chars(kAlnum, 20, 30) + "T3BlbkFJ" + chars(kAlnum, 20, 31), "'",
       "openai-key"},
      {"AnthropicKey", "x-api-key: ", "sk-ant-api03-" + chars(kUrlSafe, 93, 32) + "AA", "", "anthropic-key"},
      {"AnthropicAdminKey", "", "sk-ant-admin01-" + chars(kUrlSafe, 80, 33), "", "anthropic-key"},
      {"HuggingFaceToken", "huggingface-cli login --token ", "hf_" + chars(kAlnum, 34, 34), "", "huggingface-token"},
      {"HuggingFaceInPython", "login(\"", "hf_" + chars(kAlnum, 34, 35), "\")", "huggingface-token"},
      {"NpmToken", "//registry.npmjs.org/:_authToken=", "npm_" + chars(kAlnum, 36, 36), "", "npm-token"},
      {"NpmTokenInCi", "NPM_TOKEN: ", "npm_" + chars(kAlnum, 36, 37), "", "npm-token"},
      {"PypiToken", "password = ", "pypi-AgEIcHlwaS5vcmc" + chars(kUrlSafe, 60, 38), "", "pypi-token"},
      {"PypiTokenInTwine", "TWINE_PASSWORD=", "pypi-AgEIcHlwaS5vcmc" + chars(kUrlSafe, 70, 39), "", "pypi-token"},
      {"TwilioApiKey", "client = Client(\"", "SK" + chars(kHex, 32, 40), "\", secret)", "twilio-api-key"},
      {"TwilioApiKeyEnv", "TWILIO_API_KEY=", "SK" + chars(kHex, 32, 41), "", "twilio-api-key"},
      {"SendgridKey", "SENDGRID_API_KEY=", "SG." + chars(kUrlSafe, 22, 42) + "." + chars(kUrlSafe, 43, 43), "",
       "sendgrid-key"},
      {"SendgridInCode", "sg = SendGridAPIClient('", "SG." + chars(kUrlSafe, 22, 44) + "." + chars(kUrlSafe, 43, 45),
       "')", "sendgrid-key"},
      {"JwtBearer", "Authorization: Bearer ",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ." + chars(kUrlSafe, 43, 46),
       "", "jwt"},
      {"JwtInCookie", "Cookie: session=", "eyJhbGciOiJSUzI1NiJ9.eyJ1c2VyIjoiYWxpY2UiLCJleHAiOjE3MDB9." + chars(kUrlSafe, 86, 47),
       "; Path=/", "jwt"},
      {"PostgresUrl", "DATABASE_URL=postgres://app:", "pG7" + chars(kAlnum, 13, 48), "@db.internal:5432/app", "url-password"},
      {"RedisUrlShort", "redis://default:", "Zq8mK2xw", "@cache:6379/0", "url-password"},
      {"ShortEnvPassword", "DB_PASSWORD=", "Xk9#mQ2vLp4!", "\n", "generic-secret"},
      {"QuotedShortPassword", "DB_PASSWORD=\"", "hunter2Xy9!Q", "\"", "generic-secret"},
      {"JsonClientSecret", R"({"client_secret": ")", "q8Vz1Lm3Np5Rt7Wx", R"("})", "generic-secret"},
      {"YamlSecret", "auth:\n  secret: ", "Zx8#Lq4!Wm2@", "\n", "generic-secret"},
      {"CliTokenFlag", "mytool deploy --token ", "aB3dE5fG7hJ9kL", " --yes", "generic-secret"},
      {"CliPasswordFlagEquals", "psql --password=", "r7Tq9Lm2Vx4Kp8Zs3", "", "generic-secret"},
      {"ApiKeyAssignment", "const apiKey = \"", "4f9a8c2e7b1d6a3f9e0c5b8d2a7f1e4c", "\";", "generic-secret"},
      {"ExtraRule", "internal key ", "acme_" + chars(kHex, 24, 49), "", "acme-internal"},
  };
}

class SecretFound : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretFound, ValueReplacedAndNothingElse) {
  const SecretCase& c = GetParam();
  const std::string text = c.before + c.secret + c.after;
  const std::string body = chat_body(text);
  PlaceholderOf ph = [](std::string_view) { return std::string("QMSECRET_ABCDEFGHIJ23"); };
  const ScanResult r = scan_json(detector(), body, &ph);
  ASSERT_EQ(r.findings.size(), 1u) << describe(r.findings);
  EXPECT_EQ(r.findings[0].rule, c.rule);
  EXPECT_EQ(r.findings[0].where, "messages[1].content");
  EXPECT_EQ(r.findings[0].value, c.secret);
  ASSERT_TRUE(r.body.has_value());
  EXPECT_EQ(*r.body, chat_body(c.before + "QMSECRET_ABCDEFGHIJ23" + c.after));
  EXPECT_EQ(r.body->find(encode_json_string(c.secret)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Detectors, SecretFound, ::testing::ValuesIn(secret_cases()),
                         testing_support::CaseName());

struct LookAlike {
  const char* name;
  std::string text;
};

std::vector<LookAlike> look_alikes() {
  return {
      {"ShellReference", "export DATABASE_PASSWORD=${DB_PASSWORD}\nexport API_TOKEN=$TOKEN_FROM_VAULT"},
      {"PythonEnviron", "api_key = os.environ[\"OPENAI_API_KEY\"]\nsecret = os.getenv('APP_SECRET')"},
      {"NodeProcessEnv", "const token = process.env.GITHUB_TOKEN;\nconst password = process.env.DB_PASS;"},
      {"ActionsSecret", "env:\n  NPM_TOKEN: ${{ secrets.NPM_TOKEN }}"},
      {"Changeme", "password: changeme\nadmin_password: changeme123"},
      {"Xxxx", "API_KEY=xxxxxxxxxxxxxxxxxxxx\nSECRET_KEY=****************"},
      {"AngleBracketPlaceholder", R"({"api_key": "<your-key>", "token": "<YOUR_TOKEN_HERE>"})"},
      {"YourApiKeyHere", "OPENAI_API_KEY=your_api_key_here\nSTRIPE_SECRET=your-stripe-secret"},
      {"AwsDocExampleKeys",
       "aws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
      {"GitHashes", "commit 9fceb02d0ae598e95dc970b74767f19372d61af8\nsha256: "
                    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"PasswordHashColumn", "password_hash = \"5f4dcc3b5aa765d61d8327deb882cf99\""},
      {"Uuids", R"({"request_id": "123e4567-e89b-12d3-a456-426614174000", "session_token": "9b2f7c1e-4d3a-4b8e-9f6c-2a1d5e7b8c90"})"},
      {"LockfileIntegrity",
       R"("node_modules/left-pad": {"version": "1.3.0", "resolved": "https://registry.npmjs.org/left-pad/-/left-pad-1.3.0.tgz", "integrity": "sha512-XI5MPzVNApjAyhQzphX8BkmKsKUxD4LdyK24iZeQpZy8sQ8x8SU3hHPpYj6sSLNfk+i+x8bjiL3XvtUSX8f8Q=="})"},
      {"CodeThatUsesTokens",
       "def refresh(self):\n    token = self._fetch_token()\n    access_token = response.json()[\"access_token\"]\n"
       "    return token\n\nmax_tokens: 4096\ntoken_count = 12345678\n"},
      {"TypeAnnotations", "interface Login { password: string; apiKey?: string | undefined }"},
      {"GetpassCall", "password = getpass.getpass()\ntoken = getTokenFromKeychain"},
      {"Prose", "The token is refreshed every hour; the password field must be hashed before storage."},
      {"UrlWithoutPassword", "see https://user@example.com/path and postgres://app:${DB_PASS}@db/app and "
                             "https://user:password@host.example/ and git@github.com:org/repo.git"},
      {"OwnPlaceholder", "api_key=QMSECRET_ABCDEFGHIJKL and ghp_ is a prefix"},
      {"StripeTestKey", "sk_test_" + chars(kAlnum, 24, 60)},
      {"AllowedValue", "DEMO_PASSWORD=Sh4red-Demo-Passw0rd"},
      {"EnvVarNames", "API_KEY=OPENAI_API_KEY\nTOKEN_ENV=GITHUB_TOKEN_NAME"},
      {"VersionsAndDates", "token_version: 2024-06-01\nsecret_rotated_at: 1718000000"},
  };
}

class LookAlikeUntouched : public ::testing::TestWithParam<LookAlike> {};

TEST_P(LookAlikeUntouched, NothingFound) {
  const std::string body = chat_body(GetParam().text);
  PlaceholderOf ph = numbered();
  const ScanResult r = scan_json(detector(), body, &ph);
  EXPECT_TRUE(r.findings.empty()) << describe(r.findings);
  EXPECT_FALSE(r.body.has_value());
}

INSTANTIATE_TEST_SUITE_P(Detectors, LookAlikeUntouched, ::testing::ValuesIn(look_alikes()),
                         testing_support::CaseName());

TEST(ScanJson, BaseImageDataIsSkipped) {
  // Random base64 of an image may spell a token's shape by chance; it is never scanned.
  const std::string data = "data:image/png;base64," + chars(kBase64, 4096, 61) + "ghp_" + chars(kAlnum, 36, 62);
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":")" +
                           data + R"("}}]}]})";
  EXPECT_TRUE(scan_json(detector(), body, nullptr).findings.empty());
}

TEST(ScanJson, PlacesNamesAndSkipsNames) {
  const std::string key = "ghp_" + chars(kAlnum, 36, 63);
  const std::string args = R"({"path":".env","content":"TOKEN=)" + key + R"("})";
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","name":")" + key + R"(","content":[{"type":"text","text":"a"},)"
      R"({"type":"text","text":")" + key + R"("}]},{"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"write","arguments":")" + encode_json_string(args) + R"("}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":")" + key + R"("}]})";
  PlaceholderOf ph = [](std::string_view) { return std::string("QMSECRET_ABCDEFGHIJKL"); };
  const ScanResult r = scan_json(detector(), body, &ph);
  EXPECT_EQ(describe(r.findings),
            "github-token in messages[0].content[1].text, github-token in "
            "messages[1].tool_calls[0].function.arguments, github-token in messages[2].content");
  ASSERT_TRUE(r.body);
  // The name keeps its value; everything else is replaced.
  EXPECT_EQ(r.body->find(key), r.body->find(R"("name":")") + 8);
  EXPECT_EQ(r.body->find(key, r.body->find(key) + 1), std::string::npos);
}

TEST(ScanJson, BodyThatIsNotJsonIsScannedAsText) {
  const std::string key = "npm_" + chars(kAlnum, 36, 64);
  PlaceholderOf ph = [](std::string_view) { return std::string("QMSECRET_ABCDEFGHIJKL"); };
  const ScanResult r = scan_json(detector(), "{\"input\": \"x " + key + " y", &ph);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].where, "body");
  EXPECT_EQ(*r.body, "{\"input\": \"x QMSECRET_ABCDEFGHIJKL y");
}

TEST(Detector, BadExtraRuleIsRefusedByName) {
  const auto made = Detector::create({{"broken", "(unclosed"}}, {});
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().find("`broken`"), std::string::npos);
}

}  // namespace
}  // namespace quellmir::guard
