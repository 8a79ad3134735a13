// Highlighting for scripting languages; loaded the first time a closed code
// block names one of them.
import hljs from "highlight.js/lib/core";
import python from "highlight.js/lib/languages/python";
import ruby from "highlight.js/lib/languages/ruby";
import php from "highlight.js/lib/languages/php";
import perl from "highlight.js/lib/languages/perl";
import lua from "highlight.js/lib/languages/lua";
import r from "highlight.js/lib/languages/r";
import elixir from "highlight.js/lib/languages/elixir";

hljs.registerLanguage("python", python);
hljs.registerLanguage("ruby", ruby);
hljs.registerLanguage("php", php);
hljs.registerLanguage("perl", perl);
hljs.registerLanguage("lua", lua);
hljs.registerLanguage("r", r);
hljs.registerLanguage("elixir", elixir);

export default hljs;
