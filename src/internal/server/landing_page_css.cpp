// The landing page's default style sheet.
#include "internal/server/landing_page.hpp"

namespace kestrix::server {

namespace {

// A first, static look that slides in once, opaque from the first paint (a page caught as it
// loads must show what it says); the rules after it take over with the animated look: a
// gradient that swaps its colours, a bouncing heading, drifting cards, pulsing links. The
// scripts' tables and histograms come last, plain and readable on the gradient.
constexpr std::string_view kDefaultCSS = R"css(
body {
    font-family: Arial, sans-serif;
    font-size: 18px;
    line-height: 1.8;
    color: #ffffff;
    text-align: center;
    margin: 0;
    padding: 0;
    background: linear-gradient(45deg, #6e7dff, #00b5e2);
}
h1 {
    font-size: 4em;
    font-weight: bold;
    margin-top: 60px;
    animation: fadeInDown 1.5s ease-out;
}
ul {
    list-style: none;
    padding: 0;
    animation: fadeInUp 1.5s ease-out;
}
li {
    margin: 20px auto;
}
a {
    color: #ffffff;
    text-decoration: none;
    font-weight: bold;
}
.version {
    font-size: 1.2em;
    color: #f0f0f0;
    animation: fadeInUp 2s ease-out;
}
@keyframes fadeInDown {
    from { transform: translateY(-30px); }
    to { transform: translateY(0); }
}
@keyframes fadeInUp {
    from { transform: translateY(30px); }
    to { transform: translateY(0); }
}

html, body {
    height: 100%;
}
body {
    font-family: Arial, sans-serif;
    font-size: 18px;
    line-height: 1.8;
    color: #ffffff;
    text-align: center;
    margin: 0;
    padding: 0;
    display: flex;
    flex-direction: column;
    align-items: center;
    justify-content: center;
    min-height: 100vh;
    background: linear-gradient(45deg, #6e7dff, #00b5e2);
    background-size: 200% 200%;
    animation: gradientShift 8s ease-in-out infinite alternate;
}
@keyframes gradientShift {
    0% { background: linear-gradient(45deg, #6e7dff, #00b5e2); }
    100% { background: linear-gradient(45deg, #00b5e2, #6e7dff); }
}
h1 {
    font-size: 4.5em;
    font-weight: bold;
    color: #ffffff;
    margin: 0 0 10px;
    text-shadow: 2px 4px 12px rgba(0, 0, 0, 0.35);
    animation: bounce 3s ease-in-out infinite;
}
@keyframes bounce {
    0%, 100% { transform: translateY(0); }
    50% { transform: translateY(-10px); }
}
h2 {
    font-size: 2em;
    font-weight: normal;
    color: #ffffff;
    margin: 20px 0;
    text-shadow: 1px 2px 6px rgba(0, 0, 0, 0.25);
}
p {
    font-size: 1.1em;
    margin: 10px 0;
}
ul {
    list-style: none;
    padding: 0;
    margin: 50px 0;
    width: 100%;
    display: flex;
    flex-direction: column;
    align-items: center;
}
li {
    background: rgba(255, 255, 255, 0.15);
    border-radius: 20px;
    width: 80%;
    max-width: 600px;
    padding: 25px;
    margin: 15px 0;
    font-size: 1.6em;
    box-sizing: border-box;
    backdrop-filter: blur(10px);
    -webkit-backdrop-filter: blur(10px);
    transition: transform 0.3s ease, box-shadow 0.3s ease;
    animation: float 5s ease-in-out infinite alternate;
}
li:hover {
    transform: translateY(-5px) scale(1.05);
    box-shadow: 0 12px 30px rgba(0, 0, 0, 0.25);
}
@keyframes float {
    0% { transform: translateY(0); }
    50% { transform: translateY(-10px); }
    100% { transform: translateY(0); }
}
a {
    display: inline-block;
    color: #ffffff;
    font-size: 1.5em;
    font-weight: bold;
    text-decoration: none;
    padding: 10px 24px;
    border-radius: 12px;
    background: rgba(255, 255, 255, 0.2);
    transition: background 0.3s ease, transform 0.3s ease;
    animation: pulse 3s ease-in-out infinite;
}
a:hover {
    background: rgba(255, 255, 255, 0.4);
    transform: scale(1.1);
    animation: none;
}
@keyframes pulse {
    0%, 100% { transform: scale(1); }
    50% { transform: scale(1.05); }
}
button {
    font-family: inherit;
    font-size: 1em;
    font-weight: bold;
    color: #ffffff;
    background: rgba(255, 255, 255, 0.2);
    border: 2px solid rgba(255, 255, 255, 0.6);
    border-radius: 12px;
    padding: 10px 24px;
    cursor: pointer;
    transition: background 0.3s ease, transform 0.3s ease;
}
button:hover {
    background: rgba(255, 255, 255, 0.4);
    transform: scale(1.05);
}
.version {
    font-size: 1.3em;
    color: #f0f0f0;
    margin-top: 50px;
}
body {
    justify-content: flex-start;
    padding: 30px 0;
    box-sizing: border-box;
}
ul {
    margin: 20px 0;
    flex-direction: row;
    flex-wrap: wrap;
    justify-content: center;
    gap: 20px;
}
li {
    width: auto;
    min-width: 280px;
    margin: 0;
    padding: 15px;
    font-size: 1.2em;
}
.version {
    margin-top: 20px;
}
.scripts {
    width: 95%;
    max-width: 1200px;
    margin: 30px auto 10px;
    font-size: 15px;
    line-height: 1.4;
    text-align: left;
}
.scripts h2, .scripts .taken {
    text-align: center;
}
.scripts table {
    width: 100%;
    border-collapse: collapse;
    margin: 10px 0 20px;
    background: rgba(0, 0, 0, 0.18);
    border-radius: 8px;
}
.scripts th, .scripts td {
    padding: 6px 10px;
    border-bottom: 1px solid rgba(255, 255, 255, 0.2);
    vertical-align: top;
    overflow-wrap: anywhere;
}
.scripts th {
    text-align: left;
    font-weight: bold;
}
.scripts .state.up {
    color: #b9ffb9;
    font-weight: bold;
}
.scripts .state.down {
    color: #ffd0d0;
    font-weight: bold;
}
.scripts .metric, .scripts .variable, .scripts .bound, .scripts .series-labels {
    font-family: monospace;
}
.scripts .script {
    background: rgba(255, 255, 255, 0.12);
    border-radius: 12px;
    padding: 10px 20px;
    margin: 20px 0;
}
.scripts h3, .scripts h4 {
    margin: 10px 0 6px;
}
.scripts .bar {
    display: flex;
    align-items: center;
    gap: 10px;
    margin: 2px 0;
}
.scripts .bound {
    flex: 0 0 160px;
    text-align: right;
}
.scripts .track {
    flex: 1 1 auto;
    height: 14px;
    background: rgba(0, 0, 0, 0.15);
    border-radius: 3px;
}
.scripts .fill {
    display: block;
    height: 100%;
    min-width: 1px;
    background: #ffffff;
    border-radius: 3px;
}
.scripts .count {
    flex: 0 0 90px;
}
.refresh-status {
    font-size: 0.9em;
}
@media (max-width: 768px) {
    h1 {
        font-size: 3.5em;
    }
    li {
        width: 90%;
        font-size: 1.4em;
    }
}
)css";

}  // namespace

// The view points into a string literal, which lasts as long as the program, so a caller may keep
// it without copying. Order matters in the text: between rules with the same selector the later
// one wins, property by property. So h1 ends at 4.5em rather than 4em, and at 3.5em on screens up
// to 768px wide, because the media block comes last. What a later rule leaves unset survives from
// the first look: ul still fades in over 1.5s, while h1 swaps its fade for the bounce. The text
// goes into the style element unescaped, so it must not contain a closing style tag.
std::string_view DefaultLandingPageCSS() { return kDefaultCSS; }

}  // namespace kestrix::server
