// State snapshots as the engine's `state` command answers them.

export function notEnrolled(overrides = {}) {
  return {
    authorized: false,
    identity: null,
    server: null,
    connection: null,
    policy: null,
    last_sync: null,
    register: null,
    customers: [],
    categories: [],
    drafts: [],
    sales: [],
    commands: [],
    catalog_ready: false,
    catalog_count: 0,
    products: [],
    message: 'Sign in while connected to unlock this workspace.',
    ...overrides,
  };
}

export function identity(overrides = {}) {
  return {
    device_uuid: '5f0c3a52-8d2e-4a55-9d57-0b8a4f7e2c11',
    user_id: 7,
    friendly_name: 'Counter 01',
    cashier: 'Amina Diallo',
    business_id: 42,
    location_id: 3,
    offline_until: '2031-05-04T18:30:00+00:00',
    access: ['pos', 'cash', 'register'],
    ...overrides,
  };
}

export function policy(overrides = {}) {
  return {
    business: { name: 'Harbor Fresh Market' },
    location: { name: 'Dockside Store' },
    currency: 'EUR',
    cash_accounts: [{ id: 1, name: 'Front drawer' }],
    pos: { allow_mode_switch: true, default_mode: 'touch', price_edit: true, discount_edit: true, max_discount_percent: '10' },
    ...overrides,
  };
}

export function authorized(overrides = {}) {
  return notEnrolled({
    authorized: true,
    identity: identity(),
    server: 'https://ledora.example.com',
    connection: 'ONLINE',
    policy: policy(),
    last_sync: '2031-05-03T09:15:00+00:00',
    message: 'All changes saved on this device.',
    ...overrides,
  });
}

let counter = 0;
export function queued(type, status, payload = {}) {
  counter += 1;
  const uuid = `0000000${counter}-1111-4222-8333-44445555${String(counter).padStart(4, '0')}`.slice(-36);
  return {
    command: { command_uuid: uuid, command_type: type, payload },
    status,
    server_result: null,
  };
}
