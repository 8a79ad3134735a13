// Highlighting for configuration and query languages; loaded the first time a
// closed code block names one of them.
import hljs from "highlight.js/lib/core";
import yaml from "highlight.js/lib/languages/yaml";
import ini from "highlight.js/lib/languages/ini";
import nginx from "highlight.js/lib/languages/nginx";
import cmake from "highlight.js/lib/languages/cmake";
import protobuf from "highlight.js/lib/languages/protobuf";
import sql from "highlight.js/lib/languages/sql";

hljs.registerLanguage("yaml", yaml);
hljs.registerLanguage("ini", ini);
hljs.registerLanguage("nginx", nginx);
hljs.registerLanguage("cmake", cmake);
hljs.registerLanguage("protobuf", protobuf);
hljs.registerLanguage("sql", sql);

export default hljs;
