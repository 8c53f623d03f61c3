// Recipes without a line: file names, parsing (partial, whole dumps, refusals), the folder, the
// selection, and the check of a state against a recipe.

#include "bridge/recipes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using json = nlohmann::ordered_json;

const std::set<std::string> IDS = {"top", "bottom"};

TEST(RecipeFileName, NumberDashNameDotJson)
{
    struct SCase {
        const char* pszFile;
        bool bRecipe;
        int nNumber;
        const char* pszName;
    };
    const SCase cases[] = {
        {"12-bottle-large.json", true, 12, "bottle-large"},
        {"007-x.json", true, 7, "x"},
        {"65535-last.json", true, 65535, "last"},
        {"65536-over.json", false, 0, ""},
        {"0-none.json", false, 0, ""},
        {"12-.json", false, 0, ""},
        {"bottle.json", false, 0, ""},
        {"12-bottle.json~", false, 0, ""},
        {"-12-x.json", false, 0, ""},
        {"123456-x.json", false, 0, ""},
    };
    for (const SCase& test : cases) {
        int nNumber = 0;
        std::string strName;
        EXPECT_EQ(RecipeFileName(test.pszFile, nNumber, strName), test.bRecipe) << test.pszFile;
        if (test.bRecipe) {
            EXPECT_EQ(nNumber, test.nNumber) << test.pszFile;
            EXPECT_EQ(strName, test.pszName) << test.pszFile;
        }
    }
}

// A whole channel as orvexctl dump writes it.
json DumpChannel(int nChannel)
{
    json channel = json::parse(R"({"channel": 0, "output": true, "lamp": "open", "current": 100, "max_current": 350,
        "max_current_auto": true, "trigger": false, "source": "internal", "frequency": 50, "mode": "level",
        "polarity": "high", "delay": 10, "delay_unit": "us", "duration": 100, "duration_unit": "us",
        "boost": false, "boost_percent": 100, "channel_fault": false})");
    channel["channel"] = nChannel;
    return channel;
}

TEST(Recipe, PartialStepsAndWholeDumpsParse)
{
    const json doc = {{"controllers",
                       {{"top", {{"channels", {{{"channel", 1}, {"current", 130}}}}}},
                        {"bottom", {{"address", 2}, {"channels", {DumpChannel(4)}}}}}}};
    const SRecipe recipe = ParseRecipe(doc.dump(), IDS);
    ASSERT_EQ(recipe.strProblem, "");
    ASSERT_EQ(recipe.steps.size(), 2u);
    EXPECT_EQ(recipe.steps[0].strId, "top");
    ASSERT_EQ(recipe.steps[0].command.channels.size(), 1u);
    const SChannelChange& partial = recipe.steps[0].command.channels[0];
    EXPECT_EQ(partial.current, 130);
    EXPECT_FALSE(partial.output);
    EXPECT_FALSE(partial.bTriggerGiven);
    // The dump's reported fields are not sent; its measured maximum is measured again and the
    // percent of a boost that is off stays.
    const SChannelChange& whole = recipe.steps[1].command.channels.at(0);
    EXPECT_EQ(whole.nChannel, 4);
    EXPECT_EQ(whole.maxCurrentAuto, true);
    EXPECT_FALSE(whole.maxCurrent);
    EXPECT_EQ(whole.boost, false);
    EXPECT_FALSE(whole.boostPercent);
    EXPECT_TRUE(whole.bTriggerComplete);
}

TEST(Recipe, RefusedWholeWithTheReason)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"controllers": {"top": {"channels": [{"channel": 1, "current": 130}]}, "side": {"channels": [{"channel": 1, "output": true}]}}})",
         "names the unknown controller \"side\""},
        {R"({"controllers": {"top": {"channels": [{"channel": 17, "current": 130}]}}})", "controller \"top\": "},
        {R"({"controllers": {"top": {"channels": [{"channel": 1, "current": 70000}]}}})", "controller \"top\": "},
        {R"({"controllers": {"top": {"channels": [{"channel": 1, "current": 300, "max_current": 200}]}}})", "controller \"top\": "},
        {R"({"controllers": {"top": {"channels": [{"channel": 1, "colour": 3}]}}})", "unknown field \"colour\""},
        {R"({"controllers": {"top": {"chanels": []}}})", "unknown field \"chanels\""},
        {R"({"controllers": {}})", "must be {\"controllers\""},
        {R"({"address": 1, "channels": []})", "must be {\"controllers\""},
        {R"({"controllers": {"top": {"channels": [{"channel": 1, "current": 1}]}})", "not valid JSON"},
    };
    for (const auto& [strText, strReason] : cases) {
        const SRecipe recipe = ParseRecipe(strText, IDS);
        EXPECT_NE(recipe.strProblem.find(strReason), std::string::npos) << strText << " -> " << recipe.strProblem;
        EXPECT_TRUE(recipe.steps.empty()) << strText;
    }
}

class RecipeFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* pszTmp = std::getenv("TEST_TMPDIR");
        m_dir = std::filesystem::path(pszTmp ? pszTmp : "/tmp") / ("orvex-recipes-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    void Write(const std::string& strName, const std::string& strText) { std::ofstream(m_dir / strName) << strText; }

    std::filesystem::path m_dir;
};

TEST_F(RecipeFolder, LoadsByNumberAndKeepsTheRefusedWithTheirReason)
{
    const std::string strGood = R"({"controllers": {"top": {"channels": [{"channel": 1, "current": 130}]}}})";
    Write("12-bottle-large.json", strGood);
    Write("3-can.json", R"({"controllers": {"side": {"channels": [{"channel": 1, "current": 130}]}}})");
    Write("12-other.json", strGood);  // the number of another
    Write("notes.txt", "not a recipe");
    Write("bottle.json", strGood);
    std::vector<std::string> notes;
    const std::vector<SRecipe> recipes = LoadRecipes(m_dir.string(), IDS, notes);
    ASSERT_EQ(recipes.size(), 2u);
    EXPECT_EQ(recipes[0].nNumber, 3);
    EXPECT_NE(recipes[0].strProblem.find("unknown controller"), std::string::npos);
    EXPECT_EQ(recipes[1].nNumber, 12);
    EXPECT_EQ(recipes[1].strName, "bottle-large");
    EXPECT_EQ(recipes[1].strProblem, "");
    EXPECT_EQ(notes.size(), 3u);  // 3-can refused, 12-other and bottle.json skipped

    EXPECT_EQ(FindRecipe(recipes, json(12)), &recipes[1]);
    EXPECT_EQ(FindRecipe(recipes, json("bottle-large")), &recipes[1]);
    EXPECT_EQ(FindRecipe(recipes, json("12")), nullptr);
    EXPECT_EQ(FindRecipe(recipes, json(13)), nullptr);

    notes.clear();
    EXPECT_TRUE(LoadRecipes((m_dir / "none").string(), IDS, notes).empty());
    EXPECT_EQ(notes.size(), 1u);
}

TEST(RecipeCheck, NamesTheFieldsThatDiffer)
{
    const json doc = {{"controllers",
                       {{"top", {{"channels", {{{"channel", 1}, {"current", 130}, {"mode", "edge"}}, {{"channel", 2}, {"output", true}}}}}},
                        {"bottom", {{"channels", {{{"channel", 1}, {"current", 0}}}}}}}}};
    const SRecipe recipe = ParseRecipe(doc.dump(), IDS);
    ASSERT_EQ(recipe.strProblem, "");
    orvex::Configuration top;
    top.channel(1).current_ma = 120;
    top.channel(1).trigger.edge = true;
    top.channel(2).output_on = true;
    const json report = RecipeCheckReport(recipe, [&](const std::string& strId) -> std::optional<orvex::Configuration> {
        if (strId == "top")
            return top;
        return std::nullopt;
    });
    EXPECT_EQ(report["match"], false);
    EXPECT_EQ(report["controllers"][0]["match"], false);
    EXPECT_EQ(report["controllers"][0]["differences"],
              json::parse(R"([{"channel": 1, "field": "current", "recipe": 130, "known": 120}])"));
    EXPECT_EQ(report["controllers"][1]["known"], false);

    top.channel(1).current_ma = 130;
    const SRecipeStep& step = recipe.steps[0];
    EXPECT_TRUE(CompareRecipeStep(step, top).empty());
}

} // namespace
