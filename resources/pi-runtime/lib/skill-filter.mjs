// Which of the loaded skills the agent is offered.

import { basename } from "node:path";

// A folder whose name begins with "." is a staging folder, and "<name>.orvendale-backup…" is the old copy of a
// skill that a swap could not delete: neither is an installed skill, though both hold a SKILL.md.
export function isInstalledSkillFolder(folder) {
  const name = basename(folder);
  return !name.startsWith(".") && !name.includes(".orvendale-backup");
}

// The skills of installed folders, cut to the enabled names when the core sent a list (null: all of them).
export function offeredSkills(skills, enabledNames) {
  return skills.filter(
    (skill) => isInstalledSkillFolder(skill.baseDir) && (enabledNames === null || enabledNames.includes(skill.name)),
  );
}
