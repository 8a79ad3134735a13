// The kinds of provider connection the engine knows, with what the settings
// ask for each: an address (with the engine's default when it is left empty),
// an API key, or the program that serves it.
export interface ProviderKind {
  kind: string;
  label: string;
  /** Shown when the address is left empty: the engine then uses this one. */
  defaultUrl: string;
  /** Asks for an API key. */
  key: boolean;
  /** Run by a program on this machine instead of reached at an address. */
  program: boolean;
  local: boolean;
}

const kind = (kind: string, label: string, defaultUrl: string, shape: Partial<ProviderKind> = {}): ProviderKind => ({
  kind,
  label,
  defaultUrl,
  key: false,
  program: false,
  local: false,
  ...shape,
});

export const KINDS: ProviderKind[] = [
  kind("ollama", "Ollama", "http://localhost:11434", { local: true }),
  kind("lmstudio", "LM Studio", "http://localhost:1234/v1", { local: true }),
  kind("llamacpp", "llama.cpp", "http://localhost:8080/v1", { local: true }),
  kind("vllm", "vLLM", "http://localhost:8000/v1", { local: true }),
  kind("compatible", "OpenAI compatible", "http://localhost:8000/v1", { local: true, key: true }),
  kind("zeredazad", "Zeredazad", "http://127.0.0.1:10100/inference/v1", { local: true, key: true }),
  kind("openai", "OpenAI API", "", { key: true }),
  kind("anthropic", "Anthropic Claude API", "", { key: true }),
  kind("grok", "Grok API", "", { key: true }),
  kind("openrouter", "OpenRouter API", "", { key: true }),
  kind("ollama-cloud", "Ollama Cloud", "", { key: true }),
  kind("codex", "Codex App Server", "", { program: true }),
  kind("claude-code", "Claude Code", "", { program: true }),
  kind("devin", "Devin CLI", "", { program: true }),
];

export function kindOf(key: string): ProviderKind {
  return KINDS.find((entry) => entry.kind === key) ?? kind(key, key, "");
}
