// The landing page's built-in style sheet. It holds two successive versions
// of the same rule set: the first lays the page out and fades it in, the
// second repeats the rules and adds looping animations. Later rules win, so
// the browser shows the second version.

#include <string_view>

#include "pages/landing_page.h"

namespace mailgauge::pages {
namespace {

// Supplies the style text that NewLandingPage puts inside the page's style element when its caller
// passes an empty one. Repeated selectors have equal specificity, so order decides, and a media
// query adds no weight: the closing small-screen block has to stay after the plain rules. At 600px
// wide, h1 gets 4.5em, then 3.5em, which is 63px on the 18px body. The em sizes compound: a link
// in a list item is 18 * 1.6 * 1.5 = 43.2px on a wide screen. A repeated @keyframes name is
// replaced whole, not merged, so fadeInUp starts at opacity 0.7, not 0.
constexpr std::string_view kBuiltInCss = R"css(
/* 页面主体：渐变背景，内容居中 */
body {
    font-family: 'Arial', sans-serif;
    font-size: 18px;
    line-height: 1.8;
    color: #fff;
    background: linear-gradient(45deg, #6e7dff, #00b5e2);
    margin: 0;
    padding: 0;
    text-align: center;
    display: flex;
    flex-direction: column;
    justify-content: center;
    align-items: center;
    min-height: 100vh;
}

/* 主标题 */
h1 {
    font-size: 4.5em;
    font-weight: bold;
    color: #fff;
    margin: 20px 0;
    text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
    animation: fadeInDown 1s;
}

/* 副标题 */
h2 {
    font-size: 2.8em;
    font-weight: 500;
    color: #f0f0f0;
}

/* 链接列表 */
ul {
    list-style: none;
    padding: 0;
    margin: 50px 0;
    display: flex;
    flex-direction: column;
    align-items: center;
}

ul li {
    width: 80%;
    max-width: 600px;
    background: rgba(255, 255, 255, 0.15);
    border-radius: 20px;
    margin: 15px 0;
    padding: 25px;
    font-size: 1.6em;
    backdrop-filter: blur(10px);
    cursor: pointer;
    transition: transform 0.3s ease, box-shadow 0.3s ease;
}

ul li:hover {
    transform: translateY(-5px) scale(1.05);
    box-shadow: 0 10px 25px rgba(0, 0, 0, 0.2);
}

/* 链接按钮 */
a {
    color: #fff;
    font-weight: bold;
    font-size: 1.5em;
    text-decoration: none;
    padding: 12px 25px;
    border-radius: 12px;
    background: rgba(255, 255, 255, 0.15);
    display: inline-block;
    transition: background 0.3s ease, transform 0.3s ease;
}

a:hover {
    background: rgba(255, 255, 255, 0.3);
    transform: scale(1.1);
}

/* 段落与版本信息 */
p {
    font-size: 1.5em;
    color: #e0e0e0;
    max-width: 800px;
}

p.version {
    font-size: 1.3em;
    color: #f0f0f0;
    margin-top: 50px;
    animation: fadeInUp 1s;
}

/* 按钮 */
button {
    background: rgba(255, 255, 255, 0.2);
    color: #fff;
    border: 1px solid rgba(255, 255, 255, 0.4);
    border-radius: 12px;
    padding: 12px 25px;
    font-size: 1.2em;
    cursor: pointer;
    transition: background 0.3s ease, transform 0.3s ease;
}

button:hover {
    background: rgba(255, 255, 255, 0.35);
    transform: scale(1.05);
}

/* 小屏幕适配 */
@media (max-width: 768px) {
    h1 {
        font-size: 3.5em;
    }

    h2 {
        font-size: 2.2em;
    }

    ul li {
        width: 90%;
        font-size: 1.4em;
    }
}

/* 入场动画 */
@keyframes fadeInDown {
    from {
        opacity: 0;
        transform: translateY(-30px);
    }
    to {
        opacity: 1;
        transform: translateY(0);
    }
}

@keyframes fadeInUp {
    from {
        opacity: 0;
        transform: translateY(30px);
    }
    to {
        opacity: 1;
        transform: translateY(0);
    }
}

/* 第二版：沿用上面的规则，加入循环动画 */
body {
    font-family: 'Arial', sans-serif;
    font-size: 18px;
    line-height: 1.8;
    color: #fff;
    background: linear-gradient(45deg, #6e7dff, #00b5e2);
    margin: 0;
    padding: 0;
    text-align: center;
    display: flex;
    flex-direction: column;
    justify-content: center;
    align-items: center;
    min-height: 100vh;
    animation: gradientShift 8s infinite alternate ease-in-out;
}

/* 标题轻轻跳动 */
h1 {
    font-size: 4.5em;
    font-weight: bold;
    color: #fff;
    margin: 20px 0;
    text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
    animation: bounce 3s infinite ease-in-out;
}

h2 {
    font-size: 2.8em;
    font-weight: 500;
    color: #f0f0f0;
}

/* 列表项上下浮动 */
ul {
    list-style: none;
    padding: 0;
    margin: 50px 0;
    display: flex;
    flex-direction: column;
    align-items: center;
}

ul li {
    width: 80%;
    max-width: 600px;
    background: rgba(255, 255, 255, 0.15);
    border-radius: 20px;
    margin: 15px 0;
    padding: 25px;
    font-size: 1.6em;
    backdrop-filter: blur(10px);
    cursor: pointer;
    transition: transform 0.3s ease, box-shadow 0.3s ease;
    animation: float 5s infinite alternate ease-in-out;
}

ul li:hover {
    transform: translateY(-5px) scale(1.05);
    box-shadow: 0 10px 25px rgba(0, 0, 0, 0.2);
}

/* 链接呼吸效果 */
a {
    color: #fff;
    font-weight: bold;
    font-size: 1.5em;
    text-decoration: none;
    padding: 12px 25px;
    border-radius: 12px;
    background: rgba(255, 255, 255, 0.15);
    display: inline-block;
    transition: background 0.3s ease, transform 0.3s ease;
    animation: pulse 3s infinite ease-in-out;
}

a:hover {
    background: rgba(255, 255, 255, 0.3);
    transform: scale(1.1);
}

/* 版本信息 */
p {
    font-size: 1.5em;
    color: #e0e0e0;
    max-width: 800px;
}

p.version {
    font-size: 1.3em;
    color: #f0f0f0;
    margin-top: 50px;
    animation: fadeInUp 2s infinite alternate ease-in-out;
}

button {
    background: rgba(255, 255, 255, 0.2);
    color: #fff;
    border: 1px solid rgba(255, 255, 255, 0.4);
    border-radius: 12px;
    padding: 12px 25px;
    font-size: 1.2em;
    cursor: pointer;
    transition: background 0.3s ease, transform 0.3s ease;
}

button:hover {
    background: rgba(255, 255, 255, 0.35);
    transform: scale(1.05);
}

@media (max-width: 768px) {
    h1 {
        font-size: 3.5em;
    }

    h2 {
        font-size: 2.2em;
    }

    ul li {
        width: 90%;
        font-size: 1.4em;
    }
}

/* 循环动画 */
@keyframes gradientShift {
    0% {
        background: linear-gradient(45deg, #6e7dff, #00b5e2);
    }
    100% {
        background: linear-gradient(45deg, #00b5e2, #6e7dff);
    }
}

@keyframes bounce {
    0%, 100% {
        transform: translateY(0);
    }
    50% {
        transform: translateY(-10px);
    }
}

@keyframes fadeInUp {
    from {
        opacity: 0.7;
        transform: translateY(10px);
    }
    to {
        opacity: 1;
        transform: translateY(0);
    }
}

@keyframes float {
    from {
        transform: translateY(0);
    }
    to {
        transform: translateY(-10px);
    }
}

@keyframes pulse {
    0%, 100% {
        transform: scale(1);
    }
    50% {
        transform: scale(1.05);
    }
}
)css";

}  // namespace

// Gives code outside this file its access to the constant, which has internal linkage. The view
// points at a string literal, so it stays valid for the whole run and nobody frees it;
// NewLandingPage copies it into its own string before filling the template. The text is inserted
// as it stands, CSS comments and the leading line feed included, and AppendFilled does not scan
// inserted values, so the braces here cannot be taken for template actions. Nothing escapes it
// either: a closing style tag anywhere in the text, even in a CSS comment, would end the element
// early and spill the rest into the page.
std::string_view BuiltInLandingPageCss() { return kBuiltInCss; }

}  // namespace mailgauge::pages
