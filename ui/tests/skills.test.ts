import { describe, expect, it } from 'vitest';
import { findInstalledRow, generatedSkillFolder, groupSkills, joinCapabilityTypes, readListing, shownDescription } from '../src/state/skills';

const home = '/home/u/.local/share/orvendale/omp-home/skills';
const row = (name: string, scope: string, path = `${home}/${name}/SKILL.md`) => ({ name, description: `${name} 的说明`, path, scope, enabled: true });

describe('installed skill listing', () => {
  it('shows the built-in skills in Chinese and any other as its author wrote it', () => {
    const skill = (name: string, scope: 'system' | 'user') => ({ name, scope, description: 'Read PDF files.' });
    expect(shownDescription(skill('PDF', 'system'))).toMatch(/^读取、拆分、合并和生成 PDF 文件/);
    expect(shownDescription(skill('PDF', 'user'))).toBe('Read PDF files.');
    expect(shownDescription(skill('someone-elses', 'system'))).toBe('Read PDF files.');
  });

  it('reads the reply and groups it built-in, marketplace, personal, project, keeping the core order in a group', () => {
    const listing = readListing({
      data: [{
        cwd: ' /p ',
        skills: [
          row('alpha', 'repo', '/p/.agents/skills/alpha/SKILL.md'), row('alpha', 'user'), row('beta', 'admin'), row('docx', 'system'),
          row('gamma', 'user'), { name: 'broken-row' }, row('zeta', 'future'),
        ],
        errors: [{ path: `${home}/bad`, message: 'SKILL.md 缺少 name' }],
      }],
    });
    expect(listing.cwd).toBe(' /p ');
    expect(listing.errors).toEqual([{ path: `${home}/bad`, message: 'SKILL.md 缺少 name' }]);
    const groups = groupSkills(listing.skills);
    expect(groups.map((g) => [g.label, g.skills.map((s) => s.name)])).toEqual([
      ['内置', ['docx']], ['市场', ['beta']], ['个人', ['alpha', 'gamma']], ['项目', ['alpha']], ['future', ['zeta']],
    ]);
    expect(readListing(null)).toEqual({ cwd: '', skills: [], errors: [] });
  });

  it('joins capability types on the exact path of personal rows only', () => {
    const skills = [row('alpha', 'user'), row('beta', 'user'), row('market', 'admin'), row('gamma', 'user')];
    const types = {
      [`${home}/alpha/SKILL.md`]: 'expert',
      [`${home}/beta/SKILL.md/`]: 'skill', // not the row's text
      [`${home}/market/SKILL.md`]: 'expert_team', // not a personal row
      [`${home}/gamma/SKILL.md`]: 'Expert', // not a type name
    };
    expect([...joinCapabilityTypes(skills, types)]).toEqual([[`${home}/alpha/SKILL.md`, 'expert']]);
    expect(joinCapabilityTypes(skills, 'nonsense').size).toBe(0);
  });

  it('finds the row of a freshly installed skill by its folder', () => {
    const skills = [row('alpha', 'user'), row('alpha', 'repo', '/p/alpha/SKILL.md')];
    expect(findInstalledRow(skills, { name: 'alpha', path: `${home}/alpha` })).toBe(skills[0]);
  });
});

describe('skills an agent wrote', () => {
  const ws = '/home/u/work/site';
  it.each([
    ['a relative skill folder', { path: 'skills/report/SKILL.md', content: '' }, 'skills/report'],
    ['a folder with ./ parts', { path: './report/./SKILL.md' }, 'report'],
    ['an absolute path inside the workspace', { path: `${ws}/report/SKILL.md` }, 'report'],
    ['the workspace root itself', { path: 'SKILL.md' }, null],
    ['an absolute path outside', { path: '/home/u/work/other/report/SKILL.md' }, null],
    ['a sibling whose name starts like the workspace', { path: `${ws}-old/report/SKILL.md` }, null],
    ['a climb out with ..', { path: 'report/../../x/SKILL.md' }, null],
    ['another file name', { path: 'report/README.md' }, null],
    ['another letter case', { path: 'report/skill.md' }, null],
    ['a home-relative path', { path: '~/report/SKILL.md' }, null],
  ])('%s', (_name, args, expected) => {
    expect(generatedSkillFolder('write', args, ws)).toBe(expected);
  });

  it('is only offered for write calls, and without a known workspace only for relative paths', () => {
    expect(generatedSkillFolder('edit', { path: 'report/SKILL.md' }, ws)).toBeNull();
    expect(generatedSkillFolder('write', { path: 'report/SKILL.md' }, null)).toBe('report');
    expect(generatedSkillFolder('write', { path: `${ws}/report/SKILL.md` }, null)).toBeNull();
  });
});
