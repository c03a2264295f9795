// The grid card of a matrix token, the "secgrid:" token text and the SM2 CA
// link of a JSON list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpn_aaa.h"

namespace {

const std::vector<std::string> kHeadings = {"",
                                            "Top Left",
                                            "Top<br />Center",
                                            "Top Right",
                                            "Middle Left",
                                            "Middle Right",
                                            "Bottom Left",
                                            "Bottom<br />Center",
                                            "Bottom Right"};

char digit(size_t r, size_t c) {
    return static_cast<char>('0' + (r * 3 + c) % 10);
}

std::string grid_page(size_t rows = 12, std::vector<std::string> headings = kHeadings,
                      const std::string& cell_tail = "") {
    std::string page = "<html><p>Grid layout with symbols and cryptograms</p><table><tr>";
    for (const std::string& h : headings)
        page += "<th>" + h + "</th>";
    page += "</tr>";
    for (size_t r = 0; r < rows; ++r) {
        page += "<tr><th>" + std::to_string(r) + "</th>";
        for (size_t c = 0; c < 8; ++c)
            page += std::string("<td>") + digit(r, c) + cell_tail + "</td>";
        page += "</tr>";
    }
    return page + "</table></html>";
}

std::string expected_card() {
    const int positions[8] = {0, 1, 2, 3, 5, 6, 7, 8};
    const char keypad[] = "123456789*0#";
    std::string card(108, '?');
    for (size_t r = 0; r < 12; ++r) {
        card[9 * r + 4] = keypad[r];
        for (size_t c = 0; c < 8; ++c)
            card[9 * r + positions[c]] = digit(r, c);
    }
    return card;
}

TEST(GridCard, ReadsTheCardIntoTwelveGroups) {
    std::string out(108, '?');
    ASSERT_EQ(get_dynamic_number(grid_page().c_str(), out.data(), 108), 0);
    EXPECT_EQ(out, expected_card());

    // A two-digit cell keeps its first digit.
    std::string two(108, '?');
    ASSERT_EQ(get_dynamic_number(grid_page(12, kHeadings, "7").c_str(), two.data(), 108), 0);
    EXPECT_EQ(two, expected_card());
}

TEST(GridCard, FormatErrors) {
    std::vector<std::string> nine = kHeadings;
    nine.push_back("Top Left");
    std::vector<std::string> seven(kHeadings.begin(), kHeadings.end() - 1);
    std::vector<std::string> long_heading = kHeadings;
    long_heading[0] = std::string(32, 'x');
    std::string page = grid_page();
    std::string letter = page;
    letter.replace(letter.find("<td>") + 4, 1, "x");
    const struct {
        const char* name;
        std::string page;
        int size;
    } cases[] = {
        {"eleven rows", grid_page(11), 108},
        {"thirteen rows", grid_page(13), 108},
        {"a buffer of 107", page, 107},
        {"nine positions", grid_page(12, nine), 108},
        {"seven positions", grid_page(12, seven), 108},
        {"a heading of 32 characters", grid_page(12, long_heading), 108},
        {"a letter in a digit cell", letter, 108},
        {"no marker", page.substr(page.find("</p>")), 108},
        {"no table end", page.substr(0, page.find("</table>")), 108},
    };
    for (const auto& c : cases) {
        std::string out(108, '?');
        EXPECT_EQ(get_dynamic_number(c.page.c_str(), out.data(), c.size), 101) << c.name;
    }
    int pos = -1;
    EXPECT_EQ(get_position_index("Bottom<br />Center", &pos), 1);
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(get_position_index("bottom right", &pos), 0);
}

TEST(SecgridToken, TextAfterTheSlash) {
    char out[8] = {0};
    EXPECT_EQ(get_secgrid("token secgrid:abc/XY12", out, sizeof out), 0);
    EXPECT_STREQ(out, "XY12");
    EXPECT_EQ(get_secgrid("secgrid:/0123456789", out, sizeof out), 0);
    EXPECT_STREQ(out, "0123456");
    EXPECT_EQ(get_secgrid("secgrid: no slash", out, sizeof out), 105);
    EXPECT_EQ(get_secgrid("a/b", out, sizeof out), 105);
}

TEST(ServerCaLink, TheHrefOfTheSm2Ca) {
    char out[64] = {0};
    EXPECT_EQ(get_serverca_url(
                  R"([{"href":"/rsa.crt"},{"href":"/sm2.crt","description":"the sm2ca root"}])",
                  out, sizeof out),
              0);
    EXPECT_STREQ(out, "/sm2.crt");
    EXPECT_EQ(get_serverca_url(R"({"a":{"href":"/x"},"b":{"href":"/y","description":"sm2ca"}})",
                               out, sizeof out),
              0);
    EXPECT_STREQ(out, "/y");
    EXPECT_EQ(get_serverca_url(R"([{"href":"/a","description":"rsa"}])", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(
        get_serverca_url(R"([{"href":"/a","description":"rsa"},{"href":"/b"}])", out, sizeof out),
        0);
    EXPECT_STREQ(out, "/b");
    char small[4] = {0};
    EXPECT_EQ(
        get_serverca_url(R"([{"href":"/long/path","description":"sm2ca"}])", small, sizeof small),
        0);
    EXPECT_STREQ(small, "/lo");
    EXPECT_EQ(get_serverca_url("[{", out, sizeof out), 1);
    EXPECT_EQ(get_serverca_url(nullptr, out, sizeof out), 1);
}

}  // namespace
