// Code blocks of an answer saved as files: a name to suggest from the block's language, and the project
// path as the user typed it compared with the project's file list.

const extensions: Record<string, string> = {
  bash: 'sh', sh: 'sh', shell: 'sh', zsh: 'sh', c: 'c', cc: 'cc', cpp: 'cpp', 'c++': 'cpp', h: 'h', hpp: 'hpp',
  css: 'css', html: 'html', javascript: 'js', js: 'js', jsx: 'jsx', mjs: 'mjs', json: 'json', markdown: 'md', md: 'md',
  python: 'py', py: 'py', rust: 'rs', rs: 'rs', sql: 'sql', typescript: 'ts', ts: 'ts', tsx: 'tsx', xml: 'xml',
  svg: 'svg', yaml: 'yaml', yml: 'yml', toml: 'toml', go: 'go', java: 'java', kotlin: 'kt', swift: 'swift',
  ruby: 'rb', php: 'php', powershell: 'ps1', ini: 'ini', dockerfile: 'Dockerfile',
};

/** A file name for a code block of the given language ("snippet.txt" when the language is unknown). */
export function suggestedFileName(language: string): string {
  const ext = extensions[language.trim().toLowerCase()];
  if (ext === 'Dockerfile') return ext;
  return `snippet.${ext ?? 'txt'}`;
}

/** The project path as the core will take it, for comparison with the file list: trimmed, "/", no "./". */
export function projectPathKey(path: string): string {
  return path
    .trim()
    .replace(/\\/g, '/')
    .split('/')
    .filter((part) => part !== '' && part !== '.')
    .join('/');
}

/** Whether writing `path` replaces a file the project lists. */
export function replacesProjectFile(files: string[], path: string): boolean {
  const key = projectPathKey(path);
  return key !== '' && files.includes(key);
}
