// The message renderer the main window uses.
//
//   <MessageBody text={ReadonlySignal<string>} streaming={boolean | ReadonlySignal<boolean>} />
//     One message as Markdown. While streaming, only the unfinished tail
//     block is rendered again as the text grows, and the DOM is written at
//     most once per animation frame. Code blocks are highlighted once closed
//     and have a "Copy code" button that copies the code without its fences.
//     Links open outside (http, https, mailto, tel) and show the address they
//     open on hover and focus, and beside them the host they open unless
//     their text is plainly their target; raw HTML shows as text.
//
//   <AnsiText text={string} label?={string} />
//     Command output with its SGR colours and styles drawn as classes, each
//     line as a terminal leaves it (carriage returns, erases); every other
//     terminal escape (moves to other lines, clear, title, hyperlink) is
//     dropped, and where anything did not show the raw text can be shown.
//
//   <Name text={string} lines?={boolean} />
//     A name or a path (or, with lines, a text of lines) with each control
//     character in it, direction controls first, shown as a mark.
//   withControlsShown(text: string): string
//     The same for a label or a tooltip: each mark as ⟨U+202E⟩.
//
//   markdownToSafeHtml(text: string): string
//     The whole text rendered at once and sanitized, for static use. Code is
//     marked for highlighting: pass the element it went into to
//     highlightWithin() to colour it.
//
//   copyMessageAsMarkdown(text: string): Promise<boolean>
//     Copies a message's Markdown source to the clipboard; resolves to
//     whether it was written.
//
// Styles are in render.css (imported here): class-based, coloured by CSS
// variables whose defaults follow :root[data-palette=brackmoor|zune|kin].
import "./render.css";

export { AnsiText, MessageBody, Name, type AnsiTextProps, type MessageBodyProps } from "./components";
export { withControlsShown } from "./controls";
export { copyMessageAsMarkdown } from "./clipboard";
export { highlightWithin } from "./highlight";
export { markdownToSafeHtml } from "./markdown";
