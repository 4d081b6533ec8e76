// The served page's style sheet and its script. Sizes follow the platform's
// text styles in points (1 point = 1 CSS pixel); Korean text uses the
// system's Nanum fonts.
#pragma once

#include <string_view>

namespace ui {

// Class names here are shared with html_renderer.cpp, and the f-, k- and size- suffixes come from
// name_of(), so rename them together. display:contents on .control and .grid-row removes their own
// boxes, letting the surrounding stack or grid lay out the button or the cells directly. The
// !important on .menu-window>.vstack is needed to beat an inline flex:none, which a set width
// brings; only then can the stack shrink to the window's maximum height and .scroll start
// scrolling. Inline styles win over the other rules, so an explicit font size replaces that of an
// f- class.
inline constexpr std::string_view kPageStyle = R"css(
*{box-sizing:border-box}
html,body{margin:0}
@font-face{font-family:"UISeparators";src:local("DejaVu Sans"),local("Liberation Sans");unicode-range:U+2039-203A}
body{font-family:"UISeparators","NanumGothic","NanumBarunGothic",system-ui,sans-serif;font-size:13px;color:rgba(0,0,0,.85);
  background:linear-gradient(#6d8fb3,#aac2d9);min-height:100vh;-webkit-font-smoothing:antialiased}
.menubar{height:24px;display:flex;justify-content:flex-end;align-items:center;padding:0 12px;
  background:rgba(246,246,246,.85);box-shadow:0 .5px 0 rgba(0,0,0,.2)}
.menubar-item{height:22px;min-width:28px;padding:0 8px;border:0;border-radius:4px;background:none;display:flex;
  align-items:center;justify-content:center;gap:4px;font:inherit;color:#000;cursor:pointer}
.menubar-item.open,.menubar-item:hover{background:rgba(0,0,0,.12)}
.menubar-item .symbol svg{width:18px;height:18px}
.desk{display:flex;flex-direction:row-reverse;align-items:flex-start;gap:24px;padding:6px 10px 24px;flex-wrap:wrap}
.menu-window{display:flex;flex-direction:column;max-height:calc(100vh - 36px)}
.menu-window>.vstack{flex-shrink:1!important;min-height:0}
.scroll{display:flex;flex-direction:column;overflow-y:auto;min-height:0;flex:0 1 auto;align-self:stretch}
.banners{width:344px;display:flex;flex-direction:column}
.banners>.vstack>.vstack{box-shadow:0 6px 18px rgba(0,0,0,.22),0 0 0 .5px rgba(0,0,0,.15)}
.ended-message{margin:40px auto;font-size:15px;color:#fff;text-shadow:0 1px 2px rgba(0,0,0,.3)}
.window{background:rgba(246,246,246,.98);border-radius:10px;overflow:hidden;
  box-shadow:0 10px 30px rgba(0,0,0,.25),0 0 0 .5px rgba(0,0,0,.25)}
.window.content-sized{width:max-content}
.titlebar{height:28px;display:flex;align-items:center;padding:0 10px;position:relative;background:rgba(232,232,232,.9);
  box-shadow:0 .5px 0 rgba(0,0,0,.15)}
.titlebar .close{width:12px;height:12px;border-radius:50%;border:0;background:#ff5f57;padding:0;cursor:pointer}
.window-title{position:absolute;left:0;right:0;text-align:center;font-weight:600;pointer-events:none}
.control{display:contents}
.vstack{display:flex;flex-direction:column;min-width:0}
.hstack{display:flex;flex-direction:row;min-width:0}
.grid{display:grid}
.grid-row{display:contents}
.text{white-space:pre-line;word-break:keep-all;overflow-wrap:anywhere}
.label{display:inline-flex;align-items:center;gap:5px}
.symbol{display:inline-flex;align-items:center;line-height:0}
.symbol svg{width:1.25em;height:1.25em}
.app-icon{display:inline-block;width:64px;height:64px}
.app-icon svg{width:100%;height:100%}
.spacer{flex:1 1 0;min-width:0;min-height:0}
.divider{align-self:stretch;border-top:1px solid rgba(0,0,0,.12);height:0}
.divider.vertical{border-top:0;border-left:1px solid rgba(0,0,0,.12);width:0;height:auto}
.spinner{display:inline-flex;color:rgba(0,0,0,.5)}
.spinner svg{width:20px;height:20px;animation:spin 1s linear infinite}
.spinner.size-small svg{width:16px;height:16px}
.spinner.size-mini svg{width:12px;height:12px}
@keyframes spin{to{transform:rotate(360deg)}}
.progress progress{width:100%}
.btn{font:inherit;color:inherit;background:none;border:0;padding:0;margin:0;cursor:pointer;
  display:inline-flex;align-items:center;gap:4px;text-align:left}
.btn:disabled{opacity:.35;cursor:default}
.k-automatic,.k-bordered{background:#fff;border:.5px solid rgba(0,0,0,.2);border-radius:5px;padding:2px 9px;
  box-shadow:0 .5px 1px rgba(0,0,0,.12);color:rgba(0,0,0,.85)}
.k-automatic:active,.k-bordered:active{background:#e8e8e8}
.k-bordered-prominent{background:#007aff;color:#fff;border-radius:5px;padding:2px 9px}
.k-link{color:#007aff}
.k-link:hover:not(:disabled){text-decoration:underline}
.k-borderless{padding:2px 3px;border-radius:4px}
.k-borderless:hover:not(:disabled){background:rgba(0,0,0,.07)}
.toggle{gap:6px}
.toggle .box{width:14px;height:14px;border-radius:3.5px;border:.5px solid rgba(0,0,0,.3);background:#fff;
  display:inline-flex;align-items:center;justify-content:center;flex:none;box-shadow:0 .5px 1px rgba(0,0,0,.1)}
.toggle .box svg{width:11px;height:11px;visibility:hidden}
.toggle[aria-checked="true"] .box{background:#007aff;border-color:#007aff}
.toggle[aria-checked="true"] .box svg{visibility:visible}
.f-large-title{font-size:26px}
.f-title{font-size:22px}
.f-title2{font-size:17px}
.f-title3{font-size:15px}
.f-headline{font-size:13px;font-weight:700}
.f-subheadline{font-size:11px}
.f-body{font-size:13px}
.f-callout{font-size:12px}
.f-footnote{font-size:10px}
.f-caption{font-size:10px}
.f-caption2{font-size:10px}
)css";

// Reloads the page when what is on screen changed without a click (a timer
// or a mount changed the model).
inline constexpr std::string_view kPageScript = R"js(
(function(){var g=document.body.dataset.generation;setInterval(function(){
fetch('/generation').then(function(r){return r.text()}).then(function(t){if(t.trim()!==g)location.replace('/')})
.catch(function(){})},1000)})();
)js";

}  // namespace ui
